// Start-up entry point for validator configuration files.
#pragma once

#include <string>

#include "base/result.h"
#include "validation/multi_validator.h"

namespace zorvik {

// Reads the validator configuration file at `path`, builds a validator from
// it and registers it under the file's base name (replacing one of that
// name). Fails with "Unable to read %s : %v" or "Error while parsing data from
// config file '%s': %v"; the registry is unchanged on failure.
Status addValidatorConfigurationFromFile(const std::string& path, validation::MultiValidator& registry);

}  // namespace zorvik

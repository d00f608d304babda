// The validator configuration file: decoding, and applying it to a validator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/quiet_log.h"
#include "validation/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::DropLogLines();
  zorvik::validation::ValidationConfigWatcher watcher{
      zorvik::validation::NewOIDCValidator(zorvik::sys::Clock::System())};
  (void)watcher.UpdateValidatorConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The service configuration: one YAML file parsed once at start-up and
// read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "oidc/oidc_host_config.h"

namespace zorvik::config {

struct TuskenoConfig {
  std::string WebhookName;
  std::string WebhookUrl;
};

struct ZorvikServiceConfig {
  std::string Endpoint;
  uint32_t Port = 0;
  std::string CertPath;
  std::string KeyPath;
  std::string ConfigFolderPath;
  std::string AltConfigFolderPath;
  std::shared_ptr<oidc::OIDCHostConfig> OIDCHostConfig;
  std::shared_ptr<oidc::OIDCHostConfig> AltOIDCHostConfig;
  std::shared_ptr<::zorvik::config::TuskenoConfig> TuskenoConfig;
};

// Parses the file's bytes. On success logs "Starting service with
// configuration: %s" with the indented JSON echo; on failure returns the YAML
// reader's error (every bad value with its line) and logs nothing.
Result<std::shared_ptr<const ZorvikServiceConfig>> InitConfig(std::string_view bytes);

// The echo's JSON text (two-space prefix and indent), without the log line.
std::string ConfigAsJSON(const ZorvikServiceConfig& config);

}  // namespace zorvik::config

// Settings of one OpenID Connect provider and the claim-name mapping, as read
// from the service configuration file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zorvik::oidc {

// Names of the token claims that give user name, domain and groups; an empty
// field stands for its default ("acct", "domain", "group_names").
struct ClaimMappings {
  std::string Username;
  std::string Domain;
  std::string GroupNames;

  const std::string& GetUsername() const;
  const std::string& GetDomain() const;
  const std::string& GetGroupNames() const;
  bool operator==(const ClaimMappings&) const = default;
};

extern const ClaimMappings defaultClaimMapping;

struct TLSConfig {
  std::string CertificateAuthorityData;  // base64 of one PEM CA certificate
  bool operator==(const TLSConfig&) const = default;
};

struct OIDCHostConfig {
  std::string Issuer;
  std::string OIDCDiscoveryEndpoint;
  std::shared_ptr<TLSConfig> TLS;         // absent: system roots only
  std::shared_ptr<ClaimMappings> Claims;  // absent: default claim names; shared with validators
};

inline constexpr char kPrimaryProviderAudiencesEnvVar[] = "PRIMARY_PROVIDER_AUDIENCES";
inline constexpr char kAlternateProviderAudiencesEnvVar[] = "ALTERNATE_PROVIDER_AUDIENCES";

// One of the two variables' values: client IDs separated by commas, each
// trimmed of blanks. Unset or empty gives no entries; an empty entry, or a
// value of nothing but blanks and commas, fails with an error that names the
// variable and the value.
Result<std::vector<std::string>> ParseProviderAudiences(std::string_view variable, const char* value);

inline constexpr char kPrimaryProviderSigningAlgorithmsEnvVar[] = "PRIMARY_PROVIDER_SIGNING_ALGORITHMS";
inline constexpr char kAlternateProviderSigningAlgorithmsEnvVar[] = "ALTERNATE_PROVIDER_SIGNING_ALGORITHMS";

// One of the two variables' values: names of asymmetric signature algorithms
// (RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512, EdDSA)
// separated by commas, each trimmed of blanks, in the order given. Unset or
// empty gives no entries. An HMAC algorithm (HS256, HS384, HS512), an unknown
// or empty entry, or a name given twice fails with an error that names the
// variable and the value.
Result<std::vector<std::string>> ParseProviderSigningAlgorithms(std::string_view variable, const char* value);

}  // namespace zorvik::oidc

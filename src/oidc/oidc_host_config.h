// Settings of one OpenID Connect provider and the claim-name mapping, as read
// from the service configuration file.
#pragma once

#include <memory>
#include <optional>
#include <string>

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

}  // namespace zorvik::oidc

/*
 * Supplies a default claim name for each field left empty, field by field: a mapping with only
 * Domain set to "d" reads as acct, d and group_names.
 */
#include "oidc/oidc_host_config.h"

namespace zorvik::oidc {

const ClaimMappings defaultClaimMapping{"acct", "domain", "group_names"};

// The reference points into this object or the default, so it must not outlive the mapping.
const std::string& ClaimMappings::GetUsername() const {
  return Username.empty() ? defaultClaimMapping.Username : Username;
}
const std::string& ClaimMappings::GetDomain() const { return Domain.empty() ? defaultClaimMapping.Domain : Domain; }
const std::string& ClaimMappings::GetGroupNames() const {
  return GroupNames.empty() ? defaultClaimMapping.GroupNames : GroupNames;
}

}  // namespace zorvik::oidc

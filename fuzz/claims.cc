// Claim mapping: any claim set (the payload of a verified token), under the
// default names and under configured ones, maps to a user without crashing.
#include "validation/claims.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/quiet_log.h"
#include "oidc/oidc_host_config.h"
#include "validation/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::DropLogLines();
  zorvik::validation::IDToken token;
  token.RawClaims.assign(reinterpret_cast<const char*>(data), size);
  static const zorvik::oidc::ClaimMappings configured{.Username = "email", .Domain = "hd", .GroupNames = "groups"};
  static const zorvik::oidc::ClaimMappings defaults{};
  for (const zorvik::oidc::ClaimMappings* mappings :
       {static_cast<const zorvik::oidc::ClaimMappings*>(nullptr), &defaults, &configured}) {
    auto user = zorvik::validation::ParseClaims(token, mappings);
    if (user) (void)zorvik::validation::getUserName(*user);
  }
  return 0;
}

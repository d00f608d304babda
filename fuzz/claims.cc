// Claim mapping: any claim set (the payload of a verified token), under the
// default names and under configured ones, maps to a user without crashing.
// Property: the claim set's document, whichever of its parsers reads it,
// reads as the general parser's value tree (the same values, the same error).
#include "validation/claims.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/quiet_log.h"
#include "oidc/oidc_host_config.h"
#include "platform/json/document.h"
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

  static zorvik::json::Document doc;
  const zorvik::Status read = doc.Parse(token.RawClaims);
  const zorvik::Result<zorvik::json::Value> tree = zorvik::json::Parse(token.RawClaims);
  const bool same = read.ok() == tree.ok() &&
                    (tree ? doc.root().PlainText() == tree->PlainText() : read.error().message == tree.error().message);
  if (!same) {
    std::fprintf(stderr, "the document and the value tree read %s differently\n", token.RawClaims.c_str());
    std::abort();
  }
  return 0;
}

// The claim set of an ID token: the typed members the verifier checks, and
// the user the claims map to. Which claims give the groups, the user name and
// the domain is set by a ClaimMappings record (null or empty fields:
// "group_names", "acct", "domain").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oidc/oidc_host_config.h"
#include "platform/json/document.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

class IDToken;

// The verifier's reading of a token's payload: its typed claims ("iss",
// "sub", "nonce", "at_hash", "aud", "exp", "iat", "nbf"; a repeated claim
// takes its last value, null counts as absent) into *token and *nbf, then
// the distributed claims it names (not fetched). The error words why the
// payload is refused: "oidc: failed to unmarshal claims: %v" around the JSON
// reader's error or a claim of the wrong type, or the distributed claims'
// own texts.
Status DecodeClaims(std::string_view payload, IDToken* token, std::optional<int64_t>* nbf);

// Builds the user from the token's claim set. Fails only when the claim set
// cannot be decoded (the error of TokenWithClaimsIf::Claims, unchanged).
// Missing or mistyped claims give empty values; a group item that is not a
// non-empty text is skipped with an ERROR line. The user name is joined with
// the domain and lower-cased (getUserName); domain and groups keep their case.
// This overload stores the token in RawToken.
Result<AuthenticatedUser> ParseClaims(std::shared_ptr<const TokenWithClaimsIf> token,
                                      const oidc::ClaimMappings* mappings);
// The same for a caller that stores RawToken itself (it is left empty here).
Result<AuthenticatedUser> ParseClaims(const TokenWithClaimsIf& token, const oidc::ClaimMappings* mappings);

// The final user name: UserName, joined with "@" and Domain when UserName has
// no "@" and Domain is not empty, lower-cased by Unicode simple case mapping.
std::string getUserName(const AuthenticatedUser& user);

// The text of a JSON string value; empty for any other value or a missing one.
std::string convertInterfaceToString(json::View value);

}  // namespace zorvik::validation

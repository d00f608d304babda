// Mapping of a verified token's claims to an AuthenticatedUser: which claims
// give the groups, the user name and the domain is set by a ClaimMappings
// record (null or empty fields: "group_names", "acct", "domain").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "oidc/oidc_host_config.h"
#include "platform/json/fast.h"
#include "platform/json/value.h"
#include "validation/validator_if.h"

namespace zorvik::validation {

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

// ParseClaims for a claim set of the common shape, read from the payload
// bytes with the fast parser; RawToken is left to the caller. False (and
// *user unspecified) when the payload needs the general path: a document the
// fast parser refuses, or a group item that ParseClaims would log and skip.
bool MapClaimsFast(std::string_view payload, const oidc::ClaimMappings* mappings, AuthenticatedUser* user);

// The fast parser's document of this thread for claim sets: the verifier's
// claim checks and MapClaimsFast share it, so a review parses its claim set
// once. Values read from it are views, valid until the next Parse.
json::FastDocument& ThreadClaimsDocument();

// The final user name: UserName, joined with "@" and Domain when UserName has
// no "@" and Domain is not empty, lower-cased by Unicode simple case mapping.
std::string getUserName(const AuthenticatedUser& user);

// The text of a JSON string value; empty for any other value or for nullptr.
std::string convertInterfaceToString(const json::Value* value);

}  // namespace zorvik::validation

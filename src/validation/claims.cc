/*
 * Turns the JSON payload of an ID token into typed fields for the verifier and, later, into the
 * user it describes. DecodeClaims comes first, before the signature is checked: it parses the
 * payload, copies the typed claims into the token, then matches distributed claims to their
 * sources, stopping at the first error. ParseClaims starts from the claim set the token hands
 * back, picks groups, domain and name through the mapping, and joins and lower-cases the name
 * last. Both paths share one JSON document per thread and copy text out of it, so their results do
 * not depend on what that document holds next.
 */
#include "validation/claims.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/log/log.h"
#include "validation/id_token_verifier.h"

namespace zorvik::validation {

namespace {

// This thread's document for claim sets. The verifier's reading and the
// mapping of one review read the same bytes, which it then parses once.
json::Document& ClaimSetDocument() {
  thread_local json::Document doc;
  return doc;
}

Error TypeError(json::View v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into claim %q of type %s", json::KindName(v), field, want);
}

Error Unmarshal(const Error& inner) { return Errorf("oidc: failed to unmarshal claims: %v", inner); }

// The verifier reads a null claim as an absent one.
bool Given(json::View v) { return v.present() && !v.is_null(); }

// An absent or null claim leaves *out as it was, so the caller's initial value stands; only a
// present value of another type is an error.
Status ReadText(json::View v, std::string_view name, std::string* out) {
  if (!Given(v)) return OkStatus();
  if (!v.is_string()) return TypeError(v, name, "string");
  out->assign(v.string());
  return OkStatus();
}

// Seconds since the epoch (see View::TruncatedInt64): a far future stays in
// the future.
Status ReadTime(json::View v, std::string_view name, std::optional<int64_t>* out) {
  if (!Given(v)) return OkStatus();
  int64_t seconds = 0;
  if (!v.TruncatedInt64(&seconds)) return TypeError(v, name, "number");
  *out = seconds;
  return OkStatus();
}

// The claims the verifier reads; only these may refuse a number beyond the
// double range there.
constexpr std::string_view kReadClaims[] = {"iss", "sub", "nonce",        "at_hash",        "aud",
                                            "exp", "iat", "_claim_names", "_claim_sources", "nbf"};

// A number beyond the double range fails only inside a claim the verifier
// reads; elsewhere it is kept, and the mapping, which reads every claim
// strictly, refuses it.
Status ParsePayload(json::Document& doc, std::string_view payload) {
  // The strict parse comes first and its error is kept, because that is the text reported if the
  // lenient parse does not help.
  Status strict = doc.Parse(payload);
  if (strict) return strict;
  // A payload such as [1e999] parses leniently but is no object, so it still fails with the strict
  // error.
  if (!doc.Parse(payload, {.out_of_range_as_infinity = true}) || !doc.root().is_object()) return strict;
  Status in_range;
  doc.root().ForEachMember([&in_range](std::string_view name, json::View member) {
    // For example, {"iss":"a","x":1e999} passes because "x" is not listed, while {"exp":1e999} is
    // refused. The whole member is checked, so a number nested inside "_claim_sources" counts too.
    if (std::find(std::begin(kReadClaims), std::end(kReadClaims), name) != std::end(kReadClaims)) {
      in_range = json::CheckInRange(member);
    }
    return in_range.ok();
  });
  // On success after the second parse, doc holds the lenient reading, and the caller goes on with
  // that root.
  return in_range;
}

// Fields are written as they are read, so a failure can leave *t partly filled. Audience is
// appended to, not replaced; the token passed in must therefore be a fresh one.
Status ReadTypedClaims(json::View claims, IDToken* t, std::optional<int64_t>* nbf) {
  if (!claims.is_object()) {
    return Errorf("json: cannot unmarshal %s into the claim set of type object", json::KindName(claims));
  }
  // One pass over the members; a repeated claim takes its last value.
  json::View iss, sub, nonce, at_hash, aud, exp, iat, nbf_value;
  // Each slot starts as an absent view, so a claim that never turns up is skipped by the readers
  // below.
  const std::pair<std::string_view, json::View*> wanted[] = {
      {"iss", &iss}, {"sub", &sub},       {"aud", &aud},     {"exp", &exp},
      {"iat", &iat}, {"nbf", &nbf_value}, {"nonce", &nonce}, {"at_hash", &at_hash},
  };
  claims.ForEachMember([&wanted](std::string_view name, json::View v) {
    for (const auto& [claim, slot] : wanted) {
      if (name == claim) {
        *slot = v;
        break;
      }
    }
    // The walk goes on even when every slot is filled, since a later repeat must still overwrite
    // the earlier value.
    return true;
  });
  // The reads run in a fixed order, so with several mistyped claims the error names the first one
  // here, not the first in the payload.
  if (Status st = ReadText(iss, "iss", &t->Issuer); !st) return st;
  if (Status st = ReadText(sub, "sub", &t->Subject); !st) return st;
  if (Status st = ReadText(nonce, "nonce", &t->Nonce); !st) return st;
  if (Status st = ReadText(at_hash, "at_hash", &t->AccessTokenHash); !st) return st;
  // "aud" may be one string or a list: "a" and ["a"] both give an Audience of one entry, and an
  // empty list gives none.
  if (aud.is_string()) {
    t->Audience.emplace_back(aud.string());
  } else if (aud.is_array()) {
    Status items;
    aud.ForEachItem([&items, t](json::View a) {
      // A null item inside the list is an error, unlike a null "aud", which counts as absent.
      if (!a.is_string()) {
        items = TypeError(a, "aud", "string");
        return false;
      }
      t->Audience.emplace_back(a.string());
      return true;
    });
    if (!items) return items;
  } else if (Given(aud)) {
    return TypeError(aud, "aud", "string or array of strings");
  }
  if (Status st = ReadTime(exp, "exp", &t->Expiry); !st) return st;
  if (Status st = ReadTime(iat, "iat", &t->IssuedAt); !st) return st;
  return ReadTime(nbf_value, "nbf", nbf);
}

// Every distributed claim names an existing source.
Status ResolveDistributedClaims(json::View claims, IDToken* t) {
  json::View names = claims.Find("_claim_names");
  json::View sources = claims.Find("_claim_sources");
  // Null is turned into an absent view so that the object checks below do not refuse it.
  if (!Given(names)) names = json::View();
  if (!Given(sources)) sources = json::View();
  // Type errors are wrapped here because DecodeClaims returns this function's status unchanged;
  // the two errors of the last pass go out with their own texts.
  if (names.present() && !names.is_object()) return Unmarshal(TypeError(names, "_claim_names", "object"));
  if (sources.present() && !sources.is_object()) return Unmarshal(TypeError(sources, "_claim_sources", "object"));
  Status st;
  names.ForEachMember([&st](std::string_view, json::View src) {
    // A null source name gets past this type check but is refused in the last pass, where its text
    // is empty.
    if (!src.is_null() && !src.is_string()) st = Unmarshal(TypeError(src, "_claim_names", "string"));
    return st.ok();
  });
  if (!st) return st;
  sources.ForEachMember([&st](std::string_view, json::View src) {
    // Returning true moves on to the next source; a null entry has no members to check.
    if (src.is_null()) return true;
    if (!src.is_object()) {
      st = Unmarshal(TypeError(src, "_claim_sources", "object"));
      return false;
    }
    for (std::string_view member : {"endpoint", "access_token"}) {
      const json::View m = src.Find(member);
      if (Given(m) && !m.is_string()) {
        st = Unmarshal(TypeError(m, member, "string"));
        return false;
      }
    }
    return true;
  });
  if (!st) return st;
  // Matching starts only after both objects have passed their type checks, so a mistyped source is
  // reported ahead of a missing one.
  names.ForEachMember([&](std::string_view claim, json::View src) {
    const std::string_view source = src.string();
    if (source.empty()) {
      st = Error{"oidc: failed to obtain source from claim name"};
      return false;
    }
    const json::View s = sources.Find(source);
    if (!s.present()) {
      st = Error{"oidc: source does not exist"};
      return false;
    }
    // With "_claim_names" {"groups":"src1"}, the entry "groups" receives the endpoint and access
    // token found under "src1". Two claims may name the same source; each gets its own copy.
    DistributedClaimSource& d = t->DistributedClaims[std::string(claim)];
    d.Endpoint.assign(s.Find("endpoint").string());
    d.AccessToken.assign(s.Find("access_token").string());
    return true;
  });
  return st;
}

}  // namespace

Status DecodeClaims(std::string_view payload, IDToken* token, std::optional<int64_t>* nbf) {
  json::Document& doc = ClaimSetDocument();
  if (Status st = ParsePayload(doc, payload); !st) return Unmarshal(st.error());
  const json::View claims = doc.root();
  if (Status st = ReadTypedClaims(claims, token, nbf); !st) return Unmarshal(st.error());
  return ResolveDistributedClaims(claims, token);
}

std::string convertInterfaceToString(json::View value) { return std::string(value.string()); }

// "Dev1" with domain "Example" gives "dev1@example"; "Dev1@Corp" with the same domain gives
// "dev1@corp", as the "@" already present keeps the domain out.
std::string getUserName(const AuthenticatedUser& user) {
  if (user.UserName.find('@') == std::string::npos && !user.Domain.empty()) {
    return ToLowerUnicode(user.UserName + "@" + user.Domain);
  }
  return ToLowerUnicode(user.UserName);
}

Result<AuthenticatedUser> ParseClaims(const TokenWithClaimsIf& token, const oidc::ClaimMappings* mappings) {
  const oidc::ClaimMappings& names = mappings != nullptr ? *mappings : oidc::defaultClaimMapping;
  json::Document& doc = ClaimSetDocument();
  // For an IDToken this parses RawClaims strictly, so an out-of-range number that ParsePayload let
  // through in an unread claim fails here.
  if (Status s = token.Claims(&doc); !s) return s.error();
  // A claim set decodes like a map: a repeated claim takes its last value.
  const json::View claims = doc.root();

  AuthenticatedUser user;
  // Only a list gives groups; a single string under that claim leaves GroupNames empty.
  if (const json::View groups = claims.Find(names.GetGroupNames()); groups.is_array()) {
    groups.ForEachItem([&user](json::View item) {
      std::string name = convertInterfaceToString(item);
      // From ["Admins","",5] only "Admins" is kept; the other two items each write a log line and
      // the walk continues.
      if (name.empty()) {
        LOG_ERROR("unable to parse the group name from %s", Untrusted(item.PlainText()));
      } else {
        user.GroupNames.push_back(std::move(name));
      }
      return true;
    });
  }
  user.Domain = convertInterfaceToString(claims.Find(names.GetDomain()));
  user.UserName = convertInterfaceToString(claims.Find(names.GetUsername()));
  // Domain and UserName must both be set before this call, which reads them from the same record.
  user.UserName = getUserName(user);
  return user;
}

Result<AuthenticatedUser> ParseClaims(std::shared_ptr<const TokenWithClaimsIf> token,
                                      const oidc::ClaimMappings* mappings) {
  if (token == nullptr) return Error{"oidc: claims not set"};
  Result<AuthenticatedUser> user = ParseClaims(*token, mappings);
  // The token is moved only after the mapping has read it, and only on success; the user then
  // shares ownership of it.
  if (user) user->RawToken = std::move(token);
  return user;
}

}  // namespace zorvik::validation

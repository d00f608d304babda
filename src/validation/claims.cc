#include "validation/claims.h"

#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "platform/log/log.h"

namespace zorvik::validation {

std::string convertInterfaceToString(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::string();
  return value->as_string();
}

std::string getUserName(const AuthenticatedUser& user) {
  if (user.UserName.find('@') == std::string::npos && !user.Domain.empty()) {
    return ToLowerUnicode(user.UserName + "@" + user.Domain);
  }
  return ToLowerUnicode(user.UserName);
}

Result<AuthenticatedUser> ParseClaims(const TokenWithClaimsIf& token, const oidc::ClaimMappings* mappings) {
  const oidc::ClaimMappings& names = mappings != nullptr ? *mappings : oidc::defaultClaimMapping;
  json::Object members;
  if (Status s = token.Claims(&members); !s) return s.error();
  // A claim set decodes like a map: a repeated claim takes its last value.
  const json::Value claims = json::Value::MakeObject(std::move(members));

  AuthenticatedUser user;
  if (const json::Value* groups = claims.Find(names.GetGroupNames()); groups && groups->is_array()) {
    for (const json::Value& item : groups->as_array()) {
      std::string name = convertInterfaceToString(&item);
      if (name.empty()) {
        LOG_ERROR("unable to parse the group name from %s", Untrusted(item.PlainText()));
        continue;
      }
      user.GroupNames.push_back(std::move(name));
    }
  }
  user.Domain = convertInterfaceToString(claims.Find(names.GetDomain()));
  user.UserName = convertInterfaceToString(claims.Find(names.GetUsername()));
  user.UserName = getUserName(user);
  return user;
}

json::FastDocument& ThreadClaimsDocument() {
  thread_local json::FastDocument doc;
  return doc;
}

bool MapClaimsFast(std::string_view payload, const oidc::ClaimMappings* mappings, AuthenticatedUser* user) {
  json::FastDocument& doc = ThreadClaimsDocument();
  const oidc::ClaimMappings& names = mappings != nullptr ? *mappings : oidc::defaultClaimMapping;
  if (!doc.Parse(payload)) return false;
  const json::FastValue claims = doc.root();
  if (!claims.is_object()) return false;
  user->GroupNames.clear();
  if (const json::FastValue groups = claims.Find(names.GetGroupNames()); groups.is_array()) {
    bool all_named = groups.ForEachItem([user](json::FastValue item) {
      if (!item.is_string() || item.string().empty()) return false;
      user->GroupNames.emplace_back(item.string());
      return true;
    });
    if (!all_named) return false;
  }
  user->Domain.assign(claims.Find(names.GetDomain()).string());
  user->UserName.assign(claims.Find(names.GetUsername()).string());
  user->UserName = getUserName(*user);
  return true;
}

Result<AuthenticatedUser> ParseClaims(std::shared_ptr<const TokenWithClaimsIf> token,
                                      const oidc::ClaimMappings* mappings) {
  if (token == nullptr) return Error{"oidc: claims not set"};
  Result<AuthenticatedUser> user = ParseClaims(*token, mappings);
  if (user) user->RawToken = std::move(token);
  return user;
}

}  // namespace zorvik::validation

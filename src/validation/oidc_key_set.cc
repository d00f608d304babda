#include "validation/oidc_key_set.h"

namespace zorvik::validation {

OIDCKeySet::OIDCKeySet(std::shared_ptr<const jose::JsonWebKeySet> keys) : keys_(std::move(keys)) {}
OIDCKeySet::OIDCKeySet(jose::JsonWebKeySet keys)
    : keys_(std::make_shared<const jose::JsonWebKeySet>(std::move(keys))) {}

const std::vector<jose::JsonWebKey>& OIDCKeySet::Keys() const {
  static const std::vector<jose::JsonWebKey> kNone;
  return keys_ ? keys_->keys : kNone;
}

Result<std::string_view> OIDCKeySet::VerifyParsed(const jose::JsonWebSignature& jws) const {
  if (jws.signatures().size() == 1) {
    // The keys the token names come first: with a provider that keeps its
    // retired keys published, the signing key is rarely the first one. Any
    // key that verifies yields the same payload, so the order changes only
    // the cost.
    const std::string& kid = jws.signatures()[0].header.kid;
    const std::vector<jose::JsonWebKey>& keys = Keys();
    if (!kid.empty()) {
      for (const jose::JsonWebKey& key : keys) {
        if (key.kid() != kid) continue;
        auto payload = jose::VerifyWithKey(jws, 0, key);
        if (payload) return *payload;
      }
    }
    for (const jose::JsonWebKey& key : keys) {
      if (!kid.empty() && key.kid() == kid) continue;
      auto payload = jose::VerifyWithKey(jws, 0, key);
      if (payload) return *payload;
    }
  }
  return Error{std::string(FailedJWTVerifyErrorMessage)};
}

Result<std::string> OIDCKeySet::VerifySignature(const Context& /*ctx*/, std::string_view token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws) return jws.error();
  auto payload = VerifyParsed(*jws);
  if (!payload) return payload.error();
  return std::string(*payload);
}

std::vector<jose::JsonWebKey> OIDCKeySet::Key(std::string_view kid) const {
  std::vector<jose::JsonWebKey> out;
  for (const jose::JsonWebKey& key : Keys()) {
    if (key.kid() == kid) out.push_back(key);
  }
  return out;
}

}  // namespace zorvik::validation

// JSON Web Keys and Key Sets: parsed and validated once, turned into native
// key objects when parsed. A key checks signatures made with it (the
// algorithms are in signature.cc).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zorvik::jose {

enum class KeyType { kRSA, kEC, kOct, kOKP };

// One parsed and validated JSON Web Key. Cheap to copy (shared, immutable).
class JsonWebKey {
 public:
  struct Impl;
  explicit JsonWebKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  KeyType type() const;
  // The original members "kid", "alg" and "use"; empty when absent.
  const std::string& kid() const;
  const std::string& alg() const;
  const std::string& use() const;
  // True when the key was given with private material (RSA/EC/OKP "d").
  bool is_private() const;

  // Checks `signature` over `signing_input` with algorithm `alg` (RS*, PS*,
  // ES*, EdDSA, HS*). Fails when the signature does not verify, when the
  // algorithm does not fit the key, or when the key holds private material.
  Status Verify(std::string_view alg, std::string_view signing_input, std::string_view signature) const;
  // The same with the signing input given as consecutive pieces.
  Status VerifyParts(std::string_view alg, std::span<const std::string_view> signing_input,
                     std::string_view signature) const;

  // The native public key (null for "oct"), for callers that measure or
  // compare against the library directly.
  evp_pkey_st* native_key() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// Whether two keys are the same key: the same type, key material and
// members "kid", "alg" and "use".
bool SameKey(const JsonWebKey& a, const JsonWebKey& b);

// A JSON Web Key Set: the keys in document order.
struct JsonWebKeySet {
  std::vector<JsonWebKey> keys;
};

// Parses {"keys":[...]}. A missing "keys" member gives an empty set. Any key
// of an unsupported type or with malformed parameters, a certificate chain
// ("x5c") whose first certificate carries another public key, or thumbprints
// ("x5t", "x5t#S256") that are malformed or do not match, fails the whole set.
Result<JsonWebKeySet> ParseJsonWebKeySet(std::string_view json);

// Parses one JSON Web Key object, with the same rules.
Result<JsonWebKey> ParseJsonWebKey(std::string_view json);

}  // namespace zorvik::jose

// JOSE: JSON Web Keys and Key Sets (RFC 7517, 7518, 8037) and signed JSON Web
// Signatures (RFC 7515, 7797), verified with one key at a time.
//
//   Result<JsonWebKeySet> set = ParseJsonWebKeySet(R"({"keys":[...]})");
//   Result<JsonWebSignature> jws = ParseSigned(token);
//   if (jws && VerifyWithKey(*jws, 0, set->keys[0])) { use jws->payload(); }
//
// Every parser takes untrusted bytes and returns a Result; none aborts on
// hostile input. JSON inside JOSE objects is read strictly: member names are
// case-sensitive and a repeated member is an error. Keys are turned into
// native key objects once, when parsed; verification never parses key
// material again. All types are immutable after parsing and safe to share
// between threads.
#pragma once

#include <memory>
#include <optional>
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

// The typed members of a JWS header (protected and unprotected merged).
struct JwsHeader {
  std::string alg;
  std::string kid;
  std::string nonce;
  std::optional<JsonWebKey> jwk;  // "jwk": must be a public key
  std::vector<std::string> x5c;   // "x5c": DER certificates, parsed and valid
  std::vector<std::string> crit;  // "crit" of the protected header; null lists nothing
  bool crit_malformed = false;    // "crit" neither null nor a list of texts
  bool crit_unprotected = false;  // "crit" given outside the protected header
  bool b64 = true;                // RFC 7797 "b64"; only the boolean false clears it
};

class JwsParser;

struct JwsSignature {
  JwsHeader header;            // protected and unprotected members merged
  std::string protected_text;  // the protected header's base64url text, as sent
  std::string signature;       // decoded signature bytes
};

class JsonWebSignature {
 public:
  // The payload bytes: the compact payload segment decoded, or the JSON
  // serialization's "payload" decoded (taken as is when "b64" is false).
  const std::string& payload() const { return payload_; }
  // The payload exactly as it appears in the serialization; part of the
  // signing input unless "b64" is false, when payload() takes its place.
  const std::string& payload_text() const { return payload_text_; }
  // False only for a compact JWS with "b64" false whose payload segment is
  // not base64url: it parses, payload() is empty, and no key verifies it.
  bool payload_decoded() const { return payload_decoded_; }
  const std::vector<JwsSignature>& signatures() const { return signatures_; }

 private:
  friend class JwsParser;
  std::string payload_;
  std::string payload_text_;
  bool payload_decoded_ = true;  // false: compact, "b64" false, segment not base64url
  std::vector<JwsSignature> signatures_;
};

// Parses a JWS after removing all white space: text beginning with "{" as the
// JSON serialization (flattened or general), anything else as the compact
// serialization, which must have exactly three base64url segments without
// padding. Headers are typed as in JwsHeader; "crit" and "b64" are typed only
// when a signature is verified. Unpaired surrogate escapes in a protected
// header read as U+FFFD. All signatures must agree on "b64".
Result<JsonWebSignature> ParseSigned(std::string_view input);

// Verifies signature `index` of `jws` with `key`: "crit" must be a list that
// names only "b64", "b64" false needs "crit" to name it (RFC 7797), the
// signing input is protected-text "." payload-text ("." payload bytes when
// "b64" is false), and the algorithm is the header's "alg". Returns the
// payload on success.
Result<std::string_view> VerifyWithKey(const JsonWebSignature& jws, size_t index, const JsonWebKey& key);

}  // namespace zorvik::jose

// What the key, JWS and signature files of this module share and callers
// never see: the key's native form, and the strict reading of JSON inside
// JOSE objects.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle.h"
#include "base/result.h"
#include "platform/jose/jwk.h"
#include "platform/json/value.h"
#include "platform/tls/certificate.h"

namespace zorvik::jose {

// ---------------------------------------------------------------------------
// OpenSSL ownership

using UniqueEvpPkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using UniqueEvpPkeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using UniqueEvpMdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using UniqueBignum = Handle<BIGNUM, BN_free>;
using UniqueOsslParamBld = Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using UniqueOsslParam = Handle<OSSL_PARAM, OSSL_PARAM_free>;
using UniqueEcdsaSig = Handle<ECDSA_SIG, ECDSA_SIG_free>;

struct JsonWebKey::Impl {
  KeyType type = KeyType::kRSA;
  std::string kid, alg, use;
  bool is_private = false;
  UniqueEvpPkey pkey;   // public key (RSA, EC, OKP)
  std::string secret;   // oct
  size_t ec_coord = 0;  // EC coordinate length in bytes
  std::string crv;      // EC / OKP curve name
  // Verification contexts initialised once per algorithm that fits the key
  // (index into kAlgs); each check copies one instead of initialising anew,
  // which saves the library's per-call algorithm lookups.
  std::vector<std::shared_ptr<EVP_MD_CTX>> verify_templates;
  // Never reused, so that per-thread state can be keyed by it safely.
  uint64_t id = [] {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
};

// ---------------------------------------------------------------------------
// JSON members (jose_json.cc)

// Keys and headers have always been read strictly: invalid UTF-8 and integers
// beyond 64 bits fail. Unpaired surrogate escapes read as U+FFFD in headers
// and JWS documents (as claim texts do) and fail in keys.
enum class Surrogates { kRefuse, kReplace };

Result<json::Value> ParseJson(std::string_view text, Surrogates surrogates);

// Rejects objects in which a member name occurs twice.
Status CheckUnique(const json::Object& obj, std::string_view what);

Result<std::string> StringMember(const json::Value& v, std::string_view name);
Result<std::vector<std::string>> StringListMember(const json::Value& v, std::string_view name);
Result<std::string> B64UrlMember(const json::Value& v, std::string_view name);

// The member `name` of an object already checked for repeated names.
const json::Value* Member(const json::Object& obj, std::string_view name);

// ---------------------------------------------------------------------------
// Keys (jwk.cc)

// The DER bytes of each x5c certificate; with `certs`, also the parsed ones.
Result<std::vector<std::string>> ParseCertificateChain(const json::Value& v, std::vector<tls::Certificate>* certs);

// One JSON Web Key from its parsed object.
Result<JsonWebKey> ParseJwkValue(const json::Value& v);

// ---------------------------------------------------------------------------
// Signature checks (signature.cc)

// Fills key.verify_templates for the algorithms that fit the key.
void PrepareVerifyTemplates(JsonWebKey::Impl& key);

}  // namespace zorvik::jose

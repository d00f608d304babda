/*
 * Turns JSON Web Keys, key sets and signed messages into checked objects and verifies signatures
 * with OpenSSL. A key passes through strict JSON parsing, a check for repeated names, the parser
 * for its type and the certificate check, and then gets its prepared verification contexts. A
 * signed message is split by JwsParser without being verified; VerifyWithKey later applies the
 * header rules, rebuilds the signed bytes and hands them to VerifyParts. RSA PKCS#1 checks use
 * contexts kept per thread and keyed by the key's id, while the other public-key checks work on a
 * context made for the call.
 */
#include "platform/jose/jose.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "base/base64.h"
#include "base/format.h"
#include "base/handle.h"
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

// A successful parse sets either pkey or secret, not both. Private members such as "d" are checked
// for form and then dropped, so is_private is the one trace they leave.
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
    // Ids start at 1, so no key matches an empty cache entry, whose key_id is 0. Relaxed order is
    // enough because the ids need to be distinct and nothing else is published through the
    // counter.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }();
};

namespace {
// Declared early because ParseJwkValue calls it, while its body needs the algorithm table further
// down.
void PrepareVerifyTemplates(JsonWebKey::Impl& key);
}  // namespace

KeyType JsonWebKey::type() const { return impl_->type; }
const std::string& JsonWebKey::kid() const { return impl_->kid; }
const std::string& JsonWebKey::alg() const { return impl_->alg; }
const std::string& JsonWebKey::use() const { return impl_->use; }
bool JsonWebKey::is_private() const { return impl_->is_private; }
// The Impl keeps ownership of the returned key. An oct key has no pkey, so the result is null for
// it.
evp_pkey_st* JsonWebKey::native_key() const { return impl_->pkey.get(); }

// Compares the labels as well as the key material: the same modulus under two kids makes two
// different keys. Since "d" is not kept, private keys are compared by their public half and the
// is_private flag.
bool SameKey(const JsonWebKey& a, const JsonWebKey& b) {
  const JsonWebKey::Impl& x = a.impl();
  const JsonWebKey::Impl& y = b.impl();
  if (&x == &y) return true;
  if (x.type != y.type || x.kid != y.kid || x.alg != y.alg || x.use != y.use || x.is_private != y.is_private ||
      x.crv != y.crv || x.secret != y.secret) {
    return false;
  }
  // Two oct keys end here with no pkey on either side, their secrets having matched above.
  // EVP_PKEY_eq can also return negative values for keys it cannot compare, so only 1 counts as
  // equal.
  if (!x.pkey || !y.pkey) return !x.pkey && !y.pkey;
  return EVP_PKEY_eq(x.pkey.get(), y.pkey.get()) == 1;
}

namespace {

// ---------------------------------------------------------------------------
// JSON members

// Keys and headers have always been read strictly: invalid UTF-8 and integers
// beyond 64 bits fail. Unpaired surrogate escapes read as U+FFFD in headers
// and JWS documents (as claim texts do) and fail in keys.
enum class Surrogates { kRefuse, kReplace };

// The mode changes the treatment of lone surrogates alone. A jwk embedded in a header has already
// been read as part of that header, and so under the header's mode.
Result<json::Value> ParseJson(std::string_view text, Surrogates surrogates) {
  auto doc = json::Parse(text, {.refuse_invalid_utf8 = true,
                                .refuse_lone_surrogates = surrogates == Surrogates::kRefuse,
                                .refuse_big_integers = true});
  if (!doc) return Errorf("jose: invalid JSON: %v", doc.error());
  return doc;
}

// Rejects objects in which a member name occurs twice.
Status CheckUnique(const json::Object& obj, std::string_view what) {
  // Headers and keys have a handful of members: their names fit on the stack.
  std::array<std::string_view, 16> few;
  // Used from the 17th name on; up to 16 names cost no allocation. The views point into the
  // object, which must not change meanwhile.
  std::vector<std::string_view> many;
  size_t n = 0;
  for (const auto& [name, value] : obj) {
    if (n < few.size()) {
      few[n] = name;
    } else {
      // The 17th name first brings the 16 from the stack along, so that from here on the vector
      // holds the complete list.
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(name);
    }
    ++n;
  }
  // A non-empty vector has all the names; otherwise only the first n slots of the array are in
  // use, and the rest must stay out of the sort, or their empty views would count as duplicates.
  std::span<std::string_view> names = many.empty() ? std::span(few.data(), n) : std::span(many);
  // Sorting brings equal names together, so one pass over neighbours finds a repeat: kid, alg, kid
  // becomes alg, kid, kid. Only the views move, not the object's members.
  std::sort(names.begin(), names.end());
  auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) return Errorf("jose: duplicate member %q in %s", *dup, what);
  return OkStatus();
}

// JSON null is refused like any other non-string. Whether a member may be absent is decided by the
// caller before it gets here.
Result<std::string> StringMember(const json::Value& v, std::string_view name) {
  if (!v.is_string()) return Errorf("jose: member %q must be a string", name);
  return v.as_string();
}

// An empty array gives an empty list without an error. Callers that need at least one entry check
// for it themselves, as CheckCertificates does for x5c.
Result<std::vector<std::string>> StringListMember(const json::Value& v, std::string_view name) {
  if (!v.is_array()) return Errorf("jose: member %q must be an array of strings", name);
  std::vector<std::string> out;
  for (const json::Value& item : v.as_array()) {
    if (!item.is_string()) return Errorf("jose: member %q must be an array of strings", name);
    out.push_back(item.as_string());
  }
  return out;
}

// Checks type and encoding only. The bytes may have any length, so callers test for emptiness or
// an exact size.
Result<std::string> B64UrlMember(const json::Value& v, std::string_view name) {
  auto s = StringMember(v, name);
  if (!s) return s.error();
  auto raw = Base64UrlDecode(*s);
  if (!raw) return Errorf("jose: member %q is not valid base64url: %v", name, raw.error());
  return std::move(*raw);
}

// ---------------------------------------------------------------------------
// Certificates

// The DER bytes of each x5c certificate; with `certs`, also the parsed ones.
Result<std::vector<std::string>> ParseCertificateChain(const json::Value& v, std::vector<tls::Certificate>* certs) {
  auto list = StringListMember(v, "x5c");
  if (!list) return list.error();
  std::vector<std::string> ders;
  for (const std::string& b64 : *list) {
    // x5c holds standard base64, unlike the base64url used for the other binary members, so the
    // decoders must not be swapped.
    auto der = Base64Decode(b64);
    if (!der) return Errorf("jose: invalid x5c certificate encoding: %v", der.error());
    auto cert = tls::Certificate::ParseDER(*der);
    if (!cert) return Error{"jose: invalid x5c certificate"};
    // Both lists grow in step, so the same index means the same certificate; CheckCertificates
    // relies on this when it uses certs[0] and ders[0] together.
    if (certs) certs->push_back(std::move(*cert));
    ders.push_back(std::move(*der));
  }
  return ders;
}

// ---------------------------------------------------------------------------
// Key construction

Result<UniqueEvpPkey> PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // Conversion gives a parameter array of its own; the builder still belongs to the caller.
  UniqueOsslParam params(OSSL_PARAM_BLD_to_param(bld));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // The chain stops at the first failure, so no later call receives a null from an earlier one.
  // EVP_PKEY_PUBLIC_KEY asks for the public half only. On success raw holds a new key, which the
  // returned handle takes over.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Error{"jose: invalid public key parameters"};
  }
  return UniqueEvpPkey(raw);
}

// Takes modulus and exponent as unsigned big-endian bytes, the form in which the JWK members
// decode.
Result<UniqueEvpPkey> RsaPublicKey(const std::string& n, const std::string& e) {
  if (n.empty() || e.empty()) return Error{"jose: invalid RSA key, empty modulus or exponent"};
  // The limit counts bytes, leading zeros included: 65537 is 01 00 01 and takes three, and the
  // largest accepted exponent has 64 bits.
  if (e.size() > 8) return Error{"jose: invalid RSA key, exponent too large"};
  UniqueBignum bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  UniqueBignum bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  if (!bn_n || !bn_e) return Error{"jose: out of memory"};
  // An even exponent, zero included, has no matching private exponent. With e = 1 a signature
  // would equal its own padded message and need no private key at all.
  if (BN_is_zero(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) {
    return Error{"jose: invalid RSA key parameters"};
  }
  UniqueOsslParamBld bld(OSSL_PARAM_BLD_new());
  // The builder refers to the BIGNUMs until it is converted, so both must stay alive until
  // PkeyFromParams returns.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Error{"jose: out of memory"};
  }
  return PkeyFromParams("RSA", bld.get());
}

// Links the "crv" name to OpenSSL's group name and to the coordinate length in bytes, which is the
// field size rounded up: for P-521 that is (521 + 7) / 8 = 66.
struct Curve {
  std::string_view jwk_name;
  const char* group;
  size_t coord;
};
constexpr Curve kCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
};

// Expects x and y at the curve's full coordinate length, which ParseEc has checked; the point
// format has no separator, so the length alone tells where x ends.
Result<UniqueEvpPkey> EcPublicKey(const Curve& curve, const std::string& x, const std::string& y) {
  std::string point;
  point.reserve(1 + x.size() + y.size());
  // The byte 4 marks an uncompressed point. For P-256 the whole is 1 + 32 + 32 = 65 bytes.
  point += '\x04';
  point += x;
  point += y;
  UniqueOsslParamBld bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes OpenSSL measure the group name itself. The name and the point are referred
  // to until the builder is converted, as with the RSA numbers.
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return Error{"jose: out of memory"};
  }
  auto key = PkeyFromParams("EC", bld.get());
  if (!key) return Error{"jose: invalid EC key, point is not on the curve"};
  // fromdata decodes the point; the explicit check also rejects the point at
  // infinity and points outside the prime-order subgroup.
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return Error{"jose: invalid EC key, point is not on the curve"};
  return key;
}

// The member `name` of an object already checked for repeated names.
const json::Value* Member(const json::Object& obj, std::string_view name) {
  // Returns a pointer into the object, valid as long as the object is. Null means the name is
  // absent; a member whose value is JSON null still gives a pointer.
  for (const auto& [key, value] : obj) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Builds the key from n and e alone. The private members are decoded only to refuse malformed
// ones, and none of their values reach the Impl.
Status ParseRsa(const json::Object& obj, JsonWebKey::Impl* key) {
  const json::Value* n_el = Member(obj, "n");
  const json::Value* e_el = Member(obj, "e");
  if (!n_el || !e_el) return Error{"jose: invalid RSA key, missing n or e"};
  auto n = B64UrlMember(*n_el, "n");
  if (!n) return n.error();
  auto e = B64UrlMember(*e_el, "e");
  if (!e) return e.error();
  auto pkey = RsaPublicKey(*n, *e);
  if (!pkey) return pkey.error();
  key->pkey = std::move(*pkey);
  // Private members: "d" alone, or "d" with all of the CRT members.
  static constexpr std::string_view kCrt[] = {"p", "q", "dp", "dq", "qi"};
  const json::Value* d_el = Member(obj, "d");
  bool has_d = d_el != nullptr;
  if (has_d) {
    auto d = B64UrlMember(*d_el, "d");
    if (!d) return d.error();
    if (d->empty()) return Error{"jose: invalid RSA private key, empty d"};
  }
  int crt = 0;
  for (std::string_view name : kCrt) {
    const json::Value* el = Member(obj, name);
    if (!el) continue;
    ++crt;
    auto v = B64UrlMember(*el, name);
    if (!v) return v.error();
    if (v->empty()) return Errorf("jose: invalid RSA private key, empty %s", name);
  }
  // With "d" alone crt is 0 and passes; all five pass with "d" and fail without it; "d" with only
  // p and q gives crt = 2 and fails.
  if ((crt != 0 && !has_d) || (crt != 0 && crt != 5))
    return Error{"jose: invalid RSA private key, incomplete parameters"};
  key->is_private = has_d;
  return OkStatus();
}

// Reads the curve first, because the lengths of x, y and d are judged by it. Nothing of a failed
// parse is used, so setting is_private before the point is checked has no effect on a refused key.
Status ParseEc(const json::Object& obj, JsonWebKey::Impl* key) {
  const json::Value* crv_el = Member(obj, "crv");
  if (!crv_el) return Error{"jose: invalid EC key, missing crv"};
  auto crv = StringMember(*crv_el, "crv");
  if (!crv) return crv.error();
  const Curve* curve = nullptr;
  for (const Curve& c : kCurves) {
    if (c.jwk_name == *crv) curve = &c;
  }
  if (!curve) return Errorf("jose: unsupported EC curve %q", *crv);
  const json::Value* x_el = Member(obj, "x");
  const json::Value* y_el = Member(obj, "y");
  if (!x_el || !y_el) return Error{"jose: invalid EC key, missing x or y"};
  auto x = B64UrlMember(*x_el, "x");
  if (!x) return x.error();
  auto y = B64UrlMember(*y_el, "y");
  if (!y) return y.error();
  // Coordinates must be padded to full width: a P-256 x whose leading zero byte was dropped has 31
  // bytes and is refused, not padded here.
  if (x->size() != curve->coord || y->size() != curve->coord) {
    return Error{"jose: invalid EC key, coordinates of the wrong length"};
  }
  if (const json::Value* d_el = Member(obj, "d")) {
    auto d = B64UrlMember(*d_el, "d");
    if (!d) return d.error();
    if (d->size() != curve->coord) return Error{"jose: invalid EC private key, d of the wrong length"};
    key->is_private = true;
  }
  auto pkey = EcPublicKey(*curve, *x, *y);
  if (!pkey) return pkey.error();
  key->pkey = std::move(*pkey);
  // This length later decides which ES algorithm fits the key: 32 admits ES256 alone, 48 ES384 and
  // 66 ES512.
  key->ec_coord = curve->coord;
  key->crv = *crv;
  return OkStatus();
}

// Accepts Ed25519 and no other curve. Both x and d are 32 bytes there, and d is again checked and
// dropped.
Status ParseOkp(const json::Object& obj, JsonWebKey::Impl* key) {
  const json::Value* crv_el = Member(obj, "crv");
  if (!crv_el) return Error{"jose: invalid OKP key, missing crv"};
  auto crv = StringMember(*crv_el, "crv");
  if (!crv) return crv.error();
  if (*crv != "Ed25519") return Errorf("jose: unsupported OKP curve %q", *crv);
  const json::Value* x_el = Member(obj, "x");
  if (!x_el) return Error{"jose: invalid OKP key, missing x"};
  auto x = B64UrlMember(*x_el, "x");
  if (!x) return x.error();
  if (x->size() != 32) return Error{"jose: invalid Ed25519 key, x of the wrong length"};
  if (const json::Value* d_el = Member(obj, "d")) {
    auto d = B64UrlMember(*d_el, "d");
    if (!d) return d.error();
    if (d->size() != 32) return Error{"jose: invalid Ed25519 private key, d of the wrong length"};
    key->is_private = true;
  }
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (!raw) return Error{"jose: invalid Ed25519 key"};
  // The handle takes ownership of the raw pointer, so it must not be freed here.
  key->pkey.reset(raw);
  key->crv = *crv;
  return OkStatus();
}

// Leaves is_private false although the value is secret: VerifyParts refuses keys marked private,
// and an HMAC check needs this very secret.
Status ParseOct(const json::Object& obj, JsonWebKey::Impl* key) {
  const json::Value* k_el = Member(obj, "k");
  if (!k_el) return Error{"jose: invalid oct key, missing k"};
  auto k = B64UrlMember(*k_el, "k");
  if (!k) return k.error();
  if (k->empty()) return Error{"jose: invalid oct key, empty k"};
  key->secret = std::move(*k);
  return OkStatus();
}

// Checks the certificate members against the key: the first certificate must
// carry the same public key, and thumbprints must match it.
Status CheckCertificates(const json::Object& obj, const JsonWebKey::Impl& key) {
  std::vector<tls::Certificate> certs;
  std::vector<std::string> ders;
  if (const json::Value* el = Member(obj, "x5c")) {
    auto chain = ParseCertificateChain(*el, &certs);
    if (!chain) return chain.error();
    ders = std::move(*chain);
    if (ders.empty()) return Error{"jose: invalid x5c, empty certificate chain"};
    // The pointer is borrowed from certs[0], which stays alive until the function returns. An oct
    // key has no pkey, so a key of that type with an x5c member is refused below.
    EVP_PKEY* cert_key = X509_get0_pubkey(certs[0].native());
    if (!key.pkey || !cert_key || EVP_PKEY_eq(key.pkey.get(), cert_key) != 1) {
      return Error{"jose: invalid JWK, public key does not match the first x5c certificate"};
    }
  }
  // Pairs a thumbprint member with its digest and that digest's size: SHA-1 gives 20 bytes,
  // SHA-256 gives 32.
  struct Thumb {
    std::string_view member;
    size_t size;
    const EVP_MD* (*md)();
  };
  static const Thumb kThumbs[] = {{"x5t", 20, EVP_sha1}, {"x5t#S256", 32, EVP_sha256}};
  for (const Thumb& t : kThumbs) {
    const json::Value* el = Member(obj, t.member);
    if (!el) continue;
    auto thumb = B64UrlMember(*el, t.member);
    if (!thumb) return thumb.error();
    if (thumb->size() != t.size) return Errorf("jose: invalid JWK, %s of the wrong length", t.member);
    // The thumbprint is taken over the DER bytes of the first certificate. Without x5c there is
    // nothing to hash, and the length check above is all that applies.
    if (!ders.empty()) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_Digest(ders[0].data(), ders[0].size(), digest, &len, t.md(), nullptr) != 1 || len != t.size ||
          std::memcmp(digest, thumb->data(), len) != 0) {
        return Errorf("jose: invalid JWK, %s does not match the first x5c certificate", t.member);
      }
    }
  }
  return OkStatus();
}

// The order matters. Repeated names go first, since Member returns the first match and would hide
// a second one. The type's parser must finish before the certificate check, which compares against
// pkey, and before the templates, which depend on type, curve and is_private.
Result<JsonWebKey> ParseJwkValue(const json::Value& v) {
  if (!v.is_object()) return Error{"jose: a JSON Web Key must be an object"};
  const json::Object& obj = v.as_object();
  if (auto st = CheckUnique(obj, "JWK"); !st) return st.error();
  auto key = std::make_shared<JsonWebKey::Impl>();
  const json::Value* el = Member(obj, "kty");
  if (!el) return Error{"jose: invalid JWK, missing kty"};
  auto kty = StringMember(*el, "kty");
  if (!kty) return kty.error();
  // An absent member leaves its field empty, so afterwards a missing "kid" and an empty one look
  // the same.
  for (auto [name, field] : {std::pair{"kid", &key->kid}, std::pair{"alg", &key->alg}, std::pair{"use", &key->use}}) {
    el = Member(obj, name);
    if (!el) continue;
    auto s = StringMember(*el, name);
    if (!s) return s.error();
    *field = std::move(*s);
  }
  // x5u and key_ops must have the right type, but their values are not kept.
  if ((el = Member(obj, "x5u"))) {
    auto s = StringMember(*el, "x5u");
    if (!s) return s.error();
  }
  if ((el = Member(obj, "key_ops"))) {
    auto ops = StringListMember(*el, "key_ops");
    if (!ops) return ops.error();
  }
  Status st;
  if (*kty == "RSA") {
    key->type = KeyType::kRSA;
    st = ParseRsa(obj, key.get());
  } else if (*kty == "EC") {
    key->type = KeyType::kEC;
    st = ParseEc(obj, key.get());
  } else if (*kty == "OKP") {
    key->type = KeyType::kOKP;
    st = ParseOkp(obj, key.get());
  } else if (*kty == "oct") {
    key->type = KeyType::kOct;
    st = ParseOct(obj, key.get());
  } else {
    return Errorf("jose: unsupported key type %q", *kty);
  }
  if (!st) return st.error();
  if (auto certs = CheckCertificates(obj, *key); !certs) return certs.error();
  // Runs while the Impl is still held by this function alone, so filling the templates needs no
  // lock.
  PrepareVerifyTemplates(*key);
  return JsonWebKey(std::move(key));
}

// ---------------------------------------------------------------------------
// Signature algorithms

// Digests fetched once: passing EVP_sha256() and friends makes OpenSSL 3
// look the implementation up again (under its store lock) on every call.
template <int kBits>
const EVP_MD* Sha() {
  // Initialised once per digest size, safely across threads, and kept for the life of the process.
  // If the fetch fails, the built-in getter stands in, so the result is usable either way.
  static const EVP_MD* md = [] {
    const char* name = kBits == 256 ? "SHA2-256" : kBits == 384 ? "SHA2-384" : "SHA2-512";
    EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched ? static_cast<const EVP_MD*>(fetched)
                   : (kBits == 256   ? EVP_sha256()
                      : kBits == 384 ? EVP_sha384()
                                     : EVP_sha512());
  }();
  return md;
}

// md is null for EdDSA, which does its own hashing and accepts no separate digest. An ec_coord of
// 0 sets no demand on a curve.
struct Alg {
  std::string_view name;
  KeyType type;
  const EVP_MD* (*md)();
  bool pss;
  size_t ec_coord;  // ES*: coordinate length the curve must have
};
// A row's position is also its index in verify_templates, so both must come from this table. Names
// outside it are refused; "none" has no row, and a token naming it cannot verify.
const Alg kAlgs[] = {
    {"RS256", KeyType::kRSA, Sha<256>, false, 0}, {"RS384", KeyType::kRSA, Sha<384>, false, 0},
    {"RS512", KeyType::kRSA, Sha<512>, false, 0}, {"PS256", KeyType::kRSA, Sha<256>, true, 0},
    {"PS384", KeyType::kRSA, Sha<384>, true, 0},  {"PS512", KeyType::kRSA, Sha<512>, true, 0},
    {"ES256", KeyType::kEC, Sha<256>, false, 32}, {"ES384", KeyType::kEC, Sha<384>, false, 48},
    {"ES512", KeyType::kEC, Sha<512>, false, 66}, {"EdDSA", KeyType::kOKP, nullptr, false, 0},
    {"HS256", KeyType::kOct, Sha<256>, false, 0}, {"HS384", KeyType::kOct, Sha<384>, false, 0},
    {"HS512", KeyType::kOct, Sha<512>, false, 0},
};

// Raw R||S (RFC 7518 section 3.4) to the DER form that OpenSSL verifies.
Result<std::string> EcdsaRawToDer(std::string_view sig, size_t coord) {
  // Both halves have the fixed width: 64 bytes in all for ES256, 132 for ES512. DER instead stores
  // each number with its own length, hence the conversion.
  if (sig.size() != 2 * coord) return Error{"jose: invalid ECDSA signature length"};
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  UniqueEcdsaSig es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(p + coord, static_cast<int>(coord), nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on every path into this branch
  // they are still ours to free. BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Error{"jose: out of memory"};
  }
  // The first call only measures, since DER length varies with the leading bytes of R and S.
  int len = i2d_ECDSA_SIG(es.get(), nullptr);
  if (len <= 0) return Error{"jose: invalid ECDSA signature"};
  std::string der(static_cast<size_t>(len), '\0');
  // i2d moves the pointer it is given past the bytes it wrote, so it gets a separate one.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(es.get(), &out) != len) return Error{"jose: invalid ECDSA signature"};
  return der;
}

// A context ready for EVP_DigestVerifyUpdate with this key and algorithm.
std::shared_ptr<EVP_MD_CTX> NewVerifyContext(const JsonWebKey::Impl& key, const Alg& alg) {
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and must not be freed on its own. A null digest is passed for algorithms
  // that bring their own.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md ? alg.md() : nullptr, nullptr, key.pkey.get()) != 1) {
    return nullptr;
  }
  // Padding can be set only after the init call, which creates pctx. The salt must be as long as
  // the digest, 32 bytes for PS256, as the PS algorithms prescribe.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return nullptr;
  }
  return ctx;
}

// Leaves a null slot where an algorithm does not fit or its setup fails; VerifyParts then sets up
// a context for the call. Private keys are skipped because they never verify, oct keys because
// HMAC needs no such context.
void PrepareVerifyTemplates(JsonWebKey::Impl& key) {
  key.verify_templates.assign(std::size(kAlgs), nullptr);
  if (key.is_private || !key.pkey || (key.type != KeyType::kRSA && key.type != KeyType::kEC)) return;
  for (size_t i = 0; i < std::size(kAlgs); ++i) {
    const Alg& alg = kAlgs[i];
    if (alg.type != key.type || (alg.ec_coord != 0 && alg.ec_coord != key.ec_coord)) continue;
    key.verify_templates[i] = NewVerifyContext(key, alg);
  }
  // A failed setup leaves entries in this thread's OpenSSL error queue, where a later reader of
  // the queue could take them for its own.
  ERR_clear_error();
}

// One shared message, so that a wrong MAC, a wrong signature and a refusal by OpenSSL read the
// same to the caller.
const Error& VerifyFailed() {
  static const Error e{"jose: signature verification failed"};
  return e;
}

// RS256, RS384 and RS512, the algorithms of nearly every token, checked with
// contexts this thread keeps: a digest context, and per key and algorithm a
// verification context set up once. Copying a prepared digest-and-verify
// context for every check costs several allocations; this path costs none
// once warm. A kept context holds its own reference on the key, and key ids
// are never reused, so an entry is harmless after its key is gone.
class RsaPkcs1Contexts {
 public:
  // Runs when the thread ends, as VerifyParts keeps one instance per thread. Slots never filled
  // hold null, which the free functions accept.
  ~RsaPkcs1Contexts() {
    EVP_MD_CTX_free(digest_);
    for (Entry& e : entries_) EVP_PKEY_CTX_free(e.ctx);
  }

  // Hashes the pieces in order and then checks the finished digest, so the pieces need no joining.
  // It suits the RS algorithms only, because Context fixes PKCS#1 v1.5 padding.
  bool Verify(const JsonWebKey::Impl& key, const Alg& alg, std::span<const std::string_view> input,
              std::string_view signature) {
    const EVP_MD* md = alg.md();
    if (digest_ == nullptr) digest_ = EVP_MD_CTX_new();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    // Starting anew also discards whatever an earlier call left behind when it stopped halfway.
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, md, nullptr) != 1) return false;
    for (std::string_view part : input) {
      if (EVP_DigestUpdate(digest_, part.data(), part.size()) != 1) return false;
    }
    if (EVP_DigestFinal_ex(digest_, hash, &hash_len) != 1) return false;
    // The cache keeps ownership of this context; it stays valid until its slot is reused, which
    // cannot happen before this call ends.
    EVP_PKEY_CTX* ctx = Context(key, md);
    return ctx != nullptr && EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                             signature.size(), hash, hash_len) == 1;
  }

 private:
  struct Entry {
    uint64_t key_id = 0;
    const EVP_MD* md = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
  };

  EVP_PKEY_CTX* Context(const JsonWebKey::Impl& key, const EVP_MD* md) {
    for (Entry& e : entries_) {
      // Comparing digests by address works because Sha returns the same pointer each time. One key
      // used with RS256 and RS512 takes two entries.
      if (e.key_id == key.id && e.md == md) return e.ctx;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
      // The context is not in the cache yet, so it must be freed here; a failed setup is tried
      // again on the next call.
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    // Slots are replaced in turn, not by last use: the ninth distinct pair of key and digest gives
    // 8 % 8 = 0 and takes the first slot. The context held there is freed before it is
    // overwritten.
    Entry& slot = entries_[next_++ % std::size(entries_)];
    EVP_PKEY_CTX_free(slot.ctx);
    slot = Entry{key.id, md, ctx};
    return ctx;
  }

  EVP_MD_CTX* digest_ = nullptr;
  Entry entries_[8];
  size_t next_ = 0;
};

}  // namespace

// The span points at the local parameter, which lives until VerifyParts returns.
Status JsonWebKey::Verify(std::string_view alg_name, std::string_view input, std::string_view signature) const {
  return VerifyParts(alg_name, std::span<const std::string_view>(&input, 1), signature);
}

// Checks the signature over the parts as if they were joined. It refuses private keys, finds the
// algorithm by exact name and fits it to the key; then HMAC, RSA PKCS#1 and Ed25519 each return
// from their own branch, and ECDSA and PSS share the streaming path at the end.
Status JsonWebKey::VerifyParts(std::string_view alg_name, std::span<const std::string_view> input,
                               std::string_view signature) const {
  const Impl& key = *impl_;
  if (key.is_private) return Error{"jose: a key with private material does not verify signatures"};
  const Alg* alg = nullptr;
  for (const Alg& a : kAlgs) {
    if (a.name == alg_name) alg = &a;
  }
  if (!alg) return Errorf("jose: unsupported algorithm %q", alg_name);
  // The key, not the token, limits the algorithm: a token naming HS256 cannot have an RSA public
  // key used as its secret. ES256 with a P-384 key fails too, as 32 is not 48.
  if (alg->type != key.type || (alg->ec_coord != 0 && alg->ec_coord != key.ec_coord)) {
    return Errorf("jose: algorithm %q does not fit the key", alg_name);
  }
  // HMAC and EdDSA take the input in one piece.
  std::string joined;
  // With several pieces this stays empty for RSA and EC keys, whose branches read the pieces
  // directly.
  std::string_view whole = input.size() == 1 ? input[0] : std::string_view();
  if (input.size() != 1 && (key.type == KeyType::kOct || key.type == KeyType::kOKP)) {
    for (std::string_view part : input) joined += part;
    // From here whole points into joined, which must not change any more.
    whole = joined;
  }
  if (key.type == KeyType::kOct) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(alg->md(), key.secret.data(), static_cast<int>(key.secret.size()),
              reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), mac, &len)) {
      return VerifyFailed();
    }
    // The length is compared first: it keeps the comparison within the signature and refuses a
    // shortened one. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (signature.size() != len || CRYPTO_memcmp(mac, signature.data(), len) != 0) return VerifyFailed();
    return OkStatus();
  }
  std::string der;
  if (key.type == KeyType::kEC) {
    auto d = EcdsaRawToDer(signature, key.ec_coord);
    if (!d) return d.error();
    der = std::move(*d);
    // The signature now points into der, which is declared outside this block so that it lives
    // until the final check.
    signature = der;
  }
  if (key.type == KeyType::kRSA && !alg->pss) {
    // One instance per thread means the contexts are never shared and need no lock.
    thread_local RsaPkcs1Contexts contexts;
    if (!contexts.Verify(key, *alg, input, signature)) {
      ERR_clear_error();
      return VerifyFailed();
    }
    return OkStatus();
  }
  UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return VerifyFailed();
  // The algorithm points into the table, so the difference is its row number, the same index
  // PrepareVerifyTemplates used.
  const size_t alg_index = static_cast<size_t>(alg - kAlgs);
  const EVP_MD_CTX* prepared =
      alg_index < key.verify_templates.size() ? key.verify_templates[alg_index].get() : nullptr;
  if (prepared != nullptr) {
    // The template itself is only read; the call feeds its own copy, so the next check starts from
    // a fresh state.
    if (EVP_MD_CTX_copy_ex(ctx.get(), prepared) != 1) return VerifyFailed();
  } else {
    // Reached by Ed25519 keys, which get no template, and by algorithms whose preparation failed.
    // The settings must match those in NewVerifyContext, or the result would depend on which way
    // was taken.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, alg->md ? alg->md() : nullptr, nullptr, key.pkey.get()) != 1) {
      return VerifyFailed();
    }
    if (alg->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                     EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
      return VerifyFailed();
    }
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  // OpenSSL verifies Ed25519 in a single call and offers no piecewise update, which is why the
  // input was joined above.
  if (key.type == KeyType::kOKP) {
    if (EVP_DigestVerify(ctx.get(), sig, signature.size(), reinterpret_cast<const unsigned char*>(whole.data()),
                         whole.size()) != 1) {
      return VerifyFailed();
    }
    return OkStatus();
  }
  for (std::string_view part : input) {
    if (EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1) return VerifyFailed();
  }
  // The result is 0 for a wrong signature and may be negative for other errors, so anything but 1
  // is a failure.
  if (EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) != 1) return VerifyFailed();
  return OkStatus();
}

Result<JsonWebKey> ParseJsonWebKey(std::string_view json) {
  auto doc = ParseJson(json, Surrogates::kRefuse);
  if (!doc) return doc.error();
  return ParseJwkValue(*doc);
}

Result<JsonWebKeySet> ParseJsonWebKeySet(std::string_view json) {
  auto doc = ParseJson(json, Surrogates::kRefuse);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error{"jose: a JSON Web Key Set must be an object"};
  const json::Object& obj = doc->as_object();
  if (auto st = CheckUnique(obj, "JWK set"); !st) return st.error();
  JsonWebKeySet set;
  const json::Value* keys = Member(obj, "keys");
  // A set without "keys" is an empty set, not an error.
  if (!keys) return set;
  if (!keys->is_array()) return Error{"jose: member \"keys\" must be an array"};
  for (const json::Value& k : keys->as_array()) {
    auto key = ParseJwkValue(k);
    // One bad key refuses the whole set, even one that is merely of an unsupported type.
    if (!key) return key.error();
    set.keys.push_back(std::move(*key));
  }
  return set;
}

// ---------------------------------------------------------------------------
// JWS

namespace {

// A header object's typed members, with presence, so that protected and
// unprotected headers can be merged and checked for overlap.
struct HeaderFields {
  // Includes names this code does not know, because the overlap rule between the two headers
  // covers those as well.
  std::vector<std::string> names;
  JwsHeader h;
  bool has_crit = false;
  bool has_b64 = false;
};

// Collects the members known here; an unknown one adds its name and nothing else. The same
// function reads protected and unprotected headers, so rules that depend on the place are left to
// MergeHeaders.
Result<HeaderFields> ReadHeader(const json::Value& v) {
  if (!v.is_object()) return Error{"jose: JWS header must be a JSON object"};
  const json::Object& obj = v.as_object();
  if (auto st = CheckUnique(obj, "JWS header"); !st) return st.error();
  HeaderFields out;
  out.names.reserve(std::min<size_t>(obj.size(), 16));
  for (const auto& [name, value] : obj) {
    out.names.push_back(name);
    if (name == "alg" || name == "kid" || name == "nonce") {
      auto s = StringMember(value, name);
      if (!s) return s.error();
      (name == "alg" ? out.h.alg : name == "kid" ? out.h.kid : out.h.nonce) = std::move(*s);
    } else if (name == "jwk") {
      auto key = ParseJwkValue(value);
      if (!key) return Errorf("jose: invalid embedded jwk: %v", key.error());
      if (key->is_private()) return Error{"jose: invalid embedded jwk, must be a public key"};
      out.h.jwk = std::move(*key);
    } else if (name == "x5c") {
      // The certificates must parse, but only their DER bytes are kept, so no list is passed for
      // the parsed ones.
      auto chain = ParseCertificateChain(value, nullptr);
      if (!chain) return chain.error();
      out.h.x5c = std::move(*chain);
    } else if (name == "crit") {
      // Judged when a signature is checked, not here; null lists nothing.
      if (value.is_null()) continue;
      auto crit = StringListMember(value, "crit");
      if (crit) {
        out.h.crit = std::move(*crit);
      } else {
        // Only marked, so that the message still parses; VerifyWithKey refuses it later.
        out.h.crit_malformed = true;
      }
      out.has_crit = true;
    } else if (name == "b64") {
      // Only the boolean false switches the payload encoding.
      if (value.is_bool()) out.h.b64 = value.as_bool();
      // Set for a value of any type, so that MergeHeaders refuses even a non-boolean "b64" outside
      // the protected header.
      out.has_b64 = true;
    }
  }
  return out;
}

// The decoded JSON serves only to read the members. The signature covers the encoded text, which
// the callers keep as received, since encoding the members again could give other bytes.
Result<HeaderFields> ReadProtectedHeader(std::string_view b64) {
  auto raw = Base64UrlDecode(b64);
  if (!raw) return Errorf("jose: invalid protected header encoding: %v", raw.error());
  auto doc = ParseJson(*raw, Surrogates::kReplace);
  if (!doc) return doc.error();
  return ReadHeader(*doc);
}

// Merges the unprotected header into the protected one (RFC 7515 section 7.2.1:
// their member names must be disjoint).
Result<JwsHeader> MergeHeaders(HeaderFields prot, const HeaderFields* unprot) {
  if (!unprot) return std::move(prot.h);
  for (const std::string& n : unprot->names) {
    if (std::find(prot.names.begin(), prot.names.end(), n) != prot.names.end()) {
      return Errorf("jose: member %q in both protected and unprotected header", n);
    }
  }
  // A "b64" in the unprotected header would change what is signed without being covered by the
  // signature itself.
  if (unprot->has_b64) return Error{"jose: \"b64\" must be in the protected header"};
  JwsHeader h = std::move(prot.h);
  const JwsHeader& u = unprot->h;
  // Copies only what the unprotected header really has. Copying all the fields would replace a
  // protected "alg" with an empty one.
  for (const std::string& n : unprot->names) {
    if (n == "alg") h.alg = u.alg;
    if (n == "kid") h.kid = u.kid;
    if (n == "nonce") h.nonce = u.nonce;
    if (n == "jwk") h.jwk = u.jwk;
    if (n == "x5c") h.x5c = u.x5c;
  }
  // Recorded, not refused: the message parses and VerifyWithKey rejects the signature. The
  // unprotected list itself is not merged.
  h.crit_unprotected = unprot->has_crit;
  h.crit_malformed = h.crit_malformed || u.crit_malformed;
  return h;
}

// Called per byte of every token: a lambda, so that the scan inlines.
constexpr auto IsSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

}  // namespace

// One static parser for each serialization. Both keep the received texts beside the decoded
// values, because verification needs the former and callers read the latter.
class JwsParser {
 public:
  static Result<JsonWebSignature> Compact(std::string_view in) {
    // Exactly two dots are needed. In "a.b.c" d1 is 1 and d2 is 3, so the payload below has 3 - 1
    // - 1 = 1 character; "a.b" has no second dot, and "a.b.c.d" has a third.
    size_t d1 = in.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : in.find('.', d1 + 1);
    if (d2 == std::string_view::npos || in.find('.', d2 + 1) != std::string_view::npos) {
      return Error{"jose: compact JWS format must have three parts"};
    }
    JsonWebSignature jws;
    JwsSignature sig;
    sig.protected_text = std::string(in.substr(0, d1));
    auto hdr = ReadProtectedHeader(sig.protected_text);
    if (!hdr) return hdr.error();
    sig.header = std::move(hdr->h);
    jws.payload_text_ = std::string(in.substr(d1 + 1, d2 - d1 - 1));
    // The compact payload segment is base64url whatever "b64" says; "b64"
    // false only signs the decoded bytes in place of the segment. Such a
    // token with an undecodable segment still parses, so that the caller's
    // own reading of the segment judges it, but verifies with no key.
    auto payload = Base64UrlDecode(jws.payload_text_);
    if (payload) {
      jws.payload_ = std::move(*payload);
    } else if (sig.header.b64) {
      return Errorf("jose: invalid payload encoding: %v", payload.error());
    } else {
      jws.payload_decoded_ = false;
    }
    auto raw_sig = Base64UrlDecode(in.substr(d2 + 1));
    if (!raw_sig) return Errorf("jose: invalid signature encoding: %v", raw_sig.error());
    sig.signature = std::move(*raw_sig);
    jws.signatures_.push_back(std::move(sig));
    return jws;
  }

  // Reads the general form, with a "signatures" array, and the flattened form, with one
  // signature's members at the top level. Both fill the same list, and from there they take the
  // same path.
  static Result<JsonWebSignature> Json(std::string_view in) {
    auto doc = ParseJson(in, Surrogates::kReplace);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error{"jose: JWS JSON serialization must be an object"};
    const json::Object& obj = doc->as_object();
    if (auto st = CheckUnique(obj, "JWS"); !st) return st.error();
    const json::Value* el = Member(obj, "payload");
    if (!el) return Error{"jose: JWS JSON serialization without payload"};
    auto payload_text = StringMember(*el, "payload");
    if (!payload_text) return payload_text.error();
    JsonWebSignature jws;
    jws.payload_text_ = std::move(*payload_text);

    // Every signature's members first, then the protected headers: the order
    // in which faults are found and reported.
    struct RawSig {
      // Unset when the member is absent. The signed bytes then begin with the dot, after an empty
      // header text.
      std::optional<std::string> protected_text;
      std::optional<HeaderFields> unprotected;
      std::string signature_text;
    };
    std::vector<RawSig> raws;
    auto read_sig = [](const json::Object& o, RawSig* r) -> Status {
      if (const json::Value* e = Member(o, "protected")) {
        auto s = StringMember(*e, "protected");
        if (!s) return s.error();
        r->protected_text = std::move(*s);
      }
      if (const json::Value* e = Member(o, "header")) {
        auto h = ReadHeader(*e);
        if (!h) return h.error();
        r->unprotected = std::move(*h);
      }
      const json::Value* e = Member(o, "signature");
      if (!e) return Error{"jose: JWS signature without \"signature\""};
      auto s = StringMember(*e, "signature");
      if (!s) return s.error();
      r->signature_text = std::move(*s);
      return OkStatus();
    };
    if ((el = Member(obj, "signatures"))) {
      // Accepting both forms at once would leave open which signature counts.
      if (Member(obj, "signature") || Member(obj, "protected") || Member(obj, "header")) {
        return Error{"jose: JWS mixes flattened and general JSON serialization"};
      }
      if (!el->is_array()) return Error{"jose: member \"signatures\" must be an array"};
      // An empty array is accepted and gives a message without signatures, for which VerifyWithKey
      // refuses every index.
      for (const json::Value& s : el->as_array()) {
        if (!s.is_object()) return Error{"jose: JWS signature must be an object"};
        const json::Object& so = s.as_object();
        if (auto st = CheckUnique(so, "JWS signature"); !st) return st.error();
        RawSig r;
        if (auto st = read_sig(so, &r); !st) return st.error();
        raws.push_back(std::move(r));
      }
    } else {
      RawSig r;
      if (auto st = read_sig(obj, &r); !st) return st.error();
      raws.push_back(std::move(r));
    }

    std::optional<bool> b64;
    for (RawSig& r : raws) {
      HeaderFields prot;
      JwsSignature sig;
      if (r.protected_text) {
        auto h = ReadProtectedHeader(*r.protected_text);
        if (!h) return h.error();
        prot = std::move(*h);
        sig.protected_text = std::move(*r.protected_text);
      }
      auto merged = MergeHeaders(std::move(prot), r.unprotected ? &*r.unprotected : nullptr);
      if (!merged) return merged.error();
      sig.header = std::move(*merged);
      // The signatures share one payload, which can be read in only one way. The first signature
      // sets it and the others must agree.
      if (b64 && *b64 != sig.header.b64) return Error{"jose: signatures disagree on \"b64\""};
      b64 = sig.header.b64;
      auto raw_sig = Base64UrlDecode(r.signature_text);
      if (!raw_sig) return Errorf("jose: invalid signature encoding: %v", raw_sig.error());
      sig.signature = std::move(*raw_sig);
      jws.signatures_.push_back(std::move(sig));
    }
    // Without signatures nothing has set the flag, and the payload is then read as base64url.
    if (b64.value_or(true)) {
      auto payload = Base64UrlDecode(jws.payload_text_);
      if (!payload) return Errorf("jose: invalid payload encoding: %v", payload.error());
      jws.payload_ = std::move(*payload);
    } else {
      // Here the JSON string is the payload itself. This differs from the compact form, whose
      // segment is always encoded.
      jws.payload_ = jws.payload_text_;
    }
    return jws;
  }
};

// Removes whitespace before choosing a parser, so a token wrapped over several lines still parses.
// This applies to the whole input, including text inside JSON strings. Input without whitespace is
// not copied.
Result<JsonWebSignature> ParseSigned(std::string_view input) {
  std::string stripped;
  if (std::any_of(input.begin(), input.end(), IsSpace)) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (!IsSpace(c)) stripped += c;
    }
    input = stripped;
  }
  // A brace is no base64url character, so it cannot begin a compact token. Empty input goes to
  // Compact, which refuses it for lack of dots.
  if (!input.empty() && input.front() == '{') return JwsParser::Json(input);
  return JwsParser::Compact(input);
}

// Settles the header rules before any cryptography runs. The returned view points into the
// message, which must outlive it.
Result<std::string_view> VerifyWithKey(const JsonWebSignature& jws, size_t index, const JsonWebKey& key) {
  if (index >= jws.signatures().size()) return Error{"jose: no such signature"};
  const JwsSignature& sig = jws.signatures()[index];
  if (sig.header.crit_unprotected) return Error{"jose: \"crit\" must be in the protected header"};
  bool crit_b64 = false;
  for (const std::string& name : sig.header.crit) {
    // "b64" is the one extension understood here. A critical name that is not understood must fail
    // the signature, because its meaning could change what the signature stands for.
    if (name != "b64") return Errorf("jose: unsupported critical header %q", name);
    crit_b64 = true;
  }
  // Requiring the entry in "crit" makes a verifier that does not know "b64" refuse the token
  // instead of checking the wrong bytes.
  if (!sig.header.b64 && !crit_b64) return Error{"jose: \"b64\" false requires \"crit\" to list it"};
  if (sig.header.crit_malformed) return Error{"jose: \"crit\" must be an array of strings"};
  // Reached by a compact token with "b64" false whose segment could not be decoded, so there are
  // no bytes to check.
  if (!jws.payload_decoded()) return Error{"jose: invalid payload encoding"};
  // Rebuilds the signed bytes as header text, dot and payload. Normally the payload goes in as
  // encoded text; with "b64" false the decoded bytes take its place.
  const std::string_view parts[] = {sig.protected_text, ".", sig.header.b64 ? jws.payload_text() : jws.payload()};
  if (auto st = key.VerifyParts(sig.header.alg, parts, sig.signature); !st) return st.error();
  return std::string_view(jws.payload());
}

}  // namespace zorvik::jose

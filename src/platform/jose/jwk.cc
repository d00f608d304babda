/*
 * Turns JSON Web Keys and key sets into native keys and compares finished keys. Text is parsed
 * strictly, then ParseJwkValue checks for repeated members, reads the common ones and hands the
 * object to the parser for its key type, which fills one shared Impl. Certificate members are
 * checked after that, because they are compared with the public key just built, and the
 * verification contexts come last. An Impl is changed only until it is wrapped in a JsonWebKey,
 * and a failure at any step drops it whole.
 */
#include "platform/jose/jwk.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/base64.h"
#include "base/format.h"
#include "platform/jose/jose_internal.h"

namespace zorvik::jose {

KeyType JsonWebKey::type() const { return impl_->type; }
const std::string& JsonWebKey::kid() const { return impl_->kid; }
const std::string& JsonWebKey::alg() const { return impl_->alg; }
const std::string& JsonWebKey::use() const { return impl_->use; }
bool JsonWebKey::is_private() const { return impl_->is_private; }
// Borrowed: the key keeps ownership. Null for oct keys, which have a secret and no native key.
evp_pkey_st* JsonWebKey::native_key() const { return impl_->pkey.get(); }

// Compares what was kept from the JSON, not the text it came from. The id is left out because it
// differs for each parsed Impl, and private members because only their presence is recorded.
bool SameKey(const JsonWebKey& a, const JsonWebKey& b) {
  const JsonWebKey::Impl& x = a.impl();
  const JsonWebKey::Impl& y = b.impl();
  if (&x == &y) return true;
  if (x.type != y.type || x.kid != y.kid || x.alg != y.alg || x.use != y.use || x.is_private != y.is_private ||
      x.crv != y.crv || x.secret != y.secret) {
    return false;
  }
  // Two oct keys get here with equal secrets and no native key, and count as the same.
  if (!x.pkey || !y.pkey) return !x.pkey && !y.pkey;
  // EVP_PKEY_eq can also return negative values, for key types that differ or cannot be compared,
  // so only 1 means equal.
  return EVP_PKEY_eq(x.pkey.get(), y.pkey.get()) == 1;
}

// ---------------------------------------------------------------------------
// Certificates

// The DER bytes of each x5c certificate; with `certs`, also the parsed ones.
Result<std::vector<std::string>> ParseCertificateChain(const json::Value& v, std::vector<tls::Certificate>* certs) {
  auto list = StringListMember(v, "x5c");
  if (!list) return list.error();
  std::vector<std::string> ders;
  for (const std::string& b64 : *list) {
    // x5c holds standard base64, unlike the base64url of the other binary members.
    auto der = Base64Decode(b64);
    if (!der) return Errorf("jose: invalid x5c certificate encoding: %v", der.error());
    // Parsed even when the caller wants no certificates, so that bytes that are not a certificate
    // fail here.
    auto cert = tls::Certificate::ParseDER(*der);
    if (!cert) return Error{"jose: invalid x5c certificate"};
    // Both lists grow in step, so entry i of each is the same certificate. After an error `certs`
    // may hold the ones parsed before it.
    if (certs) certs->push_back(std::move(*cert));
    ders.push_back(std::move(*der));
  }
  return ders;
}

namespace {

// ---------------------------------------------------------------------------
// Key construction

Result<UniqueEvpPkey> PkeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  UniqueOsslParam params(OSSL_PARAM_BLD_to_param(bld));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // These calls report failure as zero or a negative number, hence the test for <= 0.
  // EVP_PKEY_PUBLIC_KEY also selects the domain parameters, which an EC key needs for its group.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Error{"jose: invalid public key parameters"};
  }
  return UniqueEvpPkey(raw);
}

Result<UniqueEvpPkey> RsaPublicKey(const std::string& n, const std::string& e) {
  if (n.empty() || e.empty()) return Error{"jose: invalid RSA key, empty modulus or exponent"};
  // Counts bytes, leading zeros included. The common exponent 65537 takes 3 (01 00 01).
  if (e.size() > 8) return Error{"jose: invalid RSA key, exponent too large"};
  UniqueBignum bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  UniqueBignum bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  if (!bn_n || !bn_e) return Error{"jose: out of memory"};
  // Zero is even, so the odd test refuses it too. An exponent of 1 would make the RSA operation
  // return its input, and a signature could then be written without the private key.
  if (BN_is_zero(bn_n.get()) || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) {
    return Error{"jose: invalid RSA key parameters"};
  }
  // The builder refers to the numbers without copying them, so bn_n and bn_e must live until
  // PkeyFromParams has turned it into parameters.
  UniqueOsslParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Error{"jose: out of memory"};
  }
  return PkeyFromParams("RSA", bld.get());
}

// Ties a JWK curve name to OpenSSL's group name and the coordinate length, which is the field size
// rounded up to whole bytes: 521 bits need 66, as 65 bytes hold only 520.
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

Result<UniqueEvpPkey> EcPublicKey(const Curve& curve, const std::string& x, const std::string& y) {
  // The uncompressed point form: 0x04, then x, then y, so 65 bytes for P-256. Nothing marks where
  // x ends, so the caller must have checked both lengths.
  std::string point;
  point.reserve(1 + x.size() + y.size());
  point += '\x04';
  point += x;
  point += y;
  UniqueOsslParamBld bld(OSSL_PARAM_BLD_new());
  // Length 0 lets OpenSSL measure the group name itself. `point` is held by reference and must
  // outlive the conversion in PkeyFromParams.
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

// Builds the key from n and e alone. Private members are checked for form and then dropped,
// leaving just is_private.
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
  // `crt` counts different members, since repeated ones were refused earlier, so 5 means all of
  // them. Only d passes with 0; d with p and q gives 2 and fails, as does any of the five without
  // d.
  if ((crt != 0 && !has_d) || (crt != 0 && crt != 5))
    return Error{"jose: invalid RSA private key, incomplete parameters"};
  key->is_private = has_d;
  return OkStatus();
}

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
  // Lengths must match exactly, so leading zero bytes have to be present: a P-256 x whose top byte
  // is zero still takes 32 bytes, and 31 are refused.
  if (x->size() != curve->coord || y->size() != curve->coord) {
    return Error{"jose: invalid EC key, coordinates of the wrong length"};
  }
  if (const json::Value* d_el = Member(obj, "d")) {
    auto d = B64UrlMember(*d_el, "d");
    if (!d) return d.error();
    if (d->size() != curve->coord) return Error{"jose: invalid EC private key, d of the wrong length"};
    // d itself is not stored.
    key->is_private = true;
  }
  auto pkey = EcPublicKey(*curve, *x, *y);
  if (!pkey) return pkey.error();
  key->pkey = std::move(*pkey);
  key->ec_coord = curve->coord;
  key->crv = *crv;
  return OkStatus();
}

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
  // The handle takes ownership of the new key. ec_coord stays 0, as it applies to EC keys only.
  key->pkey.reset(raw);
  key->crv = *crv;
  return OkStatus();
}

Status ParseOct(const json::Object& obj, JsonWebKey::Impl* key) {
  const json::Value* k_el = Member(obj, "k");
  if (!k_el) return Error{"jose: invalid oct key, missing k"};
  auto k = B64UrlMember(*k_el, "k");
  if (!k) return k.error();
  // With an empty secret anyone could compute a matching MAC.
  if (k->empty()) return Error{"jose: invalid oct key, empty k"};
  // The secret takes the place of a native key, so pkey stays null, and is_private stays false for
  // this type.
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
    // Borrowed from the certificate, so `certs` must stay alive while it is used. certs[0] exists
    // because `ders` is not empty and both grow together.
    EVP_PKEY* cert_key = X509_get0_pubkey(certs[0].native());
    // An oct key has no public key to match, so one that carries x5c fails here.
    if (!key.pkey || !cert_key || EVP_PKEY_eq(key.pkey.get(), cert_key) != 1) {
      return Error{"jose: invalid JWK, public key does not match the first x5c certificate"};
    }
  }
  struct Thumb {
    std::string_view member;
    size_t size;
    const EVP_MD* (*md)();
  };
  // The sizes are the digest lengths of SHA-1 and SHA-256, in bytes.
  static const Thumb kThumbs[] = {{"x5t", 20, EVP_sha1}, {"x5t#S256", 32, EVP_sha256}};
  for (const Thumb& t : kThumbs) {
    const json::Value* el = Member(obj, t.member);
    if (!el) continue;
    auto thumb = B64UrlMember(*el, t.member);
    if (!thumb) return thumb.error();
    if (thumb->size() != t.size) return Errorf("jose: invalid JWK, %s of the wrong length", t.member);
    // A thumbprint is a digest of the certificate's DER bytes, which is why they are kept beside
    // the parsed form. Without x5c there is nothing to compare and only the length counts.
    if (!ders.empty()) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // `thumb` is already known to be t.size long, so once len equals that too, memcmp stays
      // inside both buffers.
      if (EVP_Digest(ders[0].data(), ders[0].size(), digest, &len, t.md(), nullptr) != 1 || len != t.size ||
          std::memcmp(digest, thumb->data(), len) != 0) {
        return Errorf("jose: invalid JWK, %s does not match the first x5c certificate", t.member);
      }
    }
  }
  return OkStatus();
}

}  // namespace

Result<JsonWebKey> ParseJwkValue(const json::Value& v) {
  if (!v.is_object()) return Error{"jose: a JSON Web Key must be an object"};
  const json::Object& obj = v.as_object();
  // Must come before the first Member call: Member returns the first match and would hide a
  // second, conflicting value.
  if (auto st = CheckUnique(obj, "JWK"); !st) return st.error();
  auto key = std::make_shared<JsonWebKey::Impl>();
  const json::Value* el = Member(obj, "kty");
  if (!el) return Error{"jose: invalid JWK, missing kty"};
  auto kty = StringMember(*el, "kty");
  if (!kty) return kty.error();
  // A missing member leaves its field empty, so later an absent kid and an empty one look alike.
  for (auto [name, field] : {std::pair{"kid", &key->kid}, std::pair{"alg", &key->alg}, std::pair{"use", &key->use}}) {
    el = Member(obj, name);
    if (!el) continue;
    auto s = StringMember(*el, name);
    if (!s) return s.error();
    *field = std::move(*s);
  }
  // x5u and key_ops must have the right type but are not kept; the URL is never fetched here.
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
  // Needs key->pkey, so it has to follow the parser for the key type.
  if (auto certs = CheckCertificates(obj, *key); !certs) return certs.error();
  // Last, when the type and key material are final; after the next line the Impl is shared and
  // must not change.
  PrepareVerifyTemplates(*key);
  return JsonWebKey(std::move(key));
}

Result<JsonWebKey> ParseJsonWebKey(std::string_view json) {
  // Refusing lone surrogates keeps names apart: replaced by U+FFFD, two different kid values could
  // become equal.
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
    // One bad key fails the whole set: three good keys and one on an unsupported curve give an
    // error, not three keys.
    if (!key) return key.error();
    set.keys.push_back(std::move(*key));
  }
  return set;
}

}  // namespace zorvik::jose

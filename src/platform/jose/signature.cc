/*
 * Decides whether a signature of a parsed JWS is good for a given key. VerifyWithKey applies the
 * header rules, lays out the signing input in pieces and passes them to JsonWebKey::VerifyParts.
 * That looks the algorithm up in kAlgs, checks that it fits the key and then branches: HMAC for
 * "oct", contexts kept per thread for RS*, and an EVP digest-verify context for the rest.
 * PrepareVerifyTemplates sets such contexts up ahead of time, and a position in kAlgs is also the
 * index into a key's verify_templates.
 */
#include "platform/jose/signature.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <span>

#include "base/format.h"
#include "platform/jose/jose_internal.h"

namespace zorvik::jose {

namespace {

// ---------------------------------------------------------------------------
// Signature algorithms

// Digests fetched once: passing EVP_sha256() and friends makes OpenSSL 3
// look the implementation up again (under its store lock) on every call.
template <int kBits>
const EVP_MD* Sha() {
  // One static per digest size, set up on first use and kept for the life of the process. The
  // pointer therefore never changes, which lets RsaPkcs1Contexts compare digests by address.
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

// `md` is a function, so building the table fetches no digest. It is null for EdDSA, which takes
// no separate digest.
struct Alg {
  std::string_view name;
  KeyType type;
  const EVP_MD* (*md)();
  bool pss;
  size_t ec_coord;  // ES*: coordinate length the curve must have
};
// The order matters beyond lookup: verify_templates is indexed by position here. ES512 has
// coordinates of 66 bytes, not 64, because its curve has 521 bits.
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
  // Both halves have a fixed width, so ES256 takes exactly 64 bytes: R in the first 32, S in the
  // last 32.
  if (sig.size() != 2 * coord) return Error{"jose: invalid ECDSA signature length"};
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  UniqueEcdsaSig es(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(p + coord, static_cast<int>(coord), nullptr);
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds, so they are freed by
  // hand on failure alone. BN_free accepts null.
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return Error{"jose: out of memory"};
  }
  // The first call, with a null output, just measures. The second writes and moves `out` forward,
  // which is why it gets a pointer of its own.
  int len = i2d_ECDSA_SIG(es.get(), nullptr);
  if (len <= 0) return Error{"jose: invalid ECDSA signature"};
  std::string der(static_cast<size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(es.get(), &out) != len) return Error{"jose: invalid ECDSA signature"};
  return der;
}

// A context ready for EVP_DigestVerifyUpdate with this key and algorithm.
std::shared_ptr<EVP_MD_CTX> NewVerifyContext(const JsonWebKey::Impl& key, const Alg& alg) {
  std::shared_ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and goes away with it, so it is not freed separately.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md ? alg.md() : nullptr, nullptr, key.pkey.get()) != 1) {
    return nullptr;
  }
  // JWS fixes the PSS salt at the digest's length, 32 bytes for PS256; another salt length does
  // not verify.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// Each slot starts out null, which tells VerifyParts to set a context up itself. A key on the
// ES256 curve fills index 6 alone, while "oct", OKP and private keys fill none.
void PrepareVerifyTemplates(JsonWebKey::Impl& key) {
  key.verify_templates.assign(std::size(kAlgs), nullptr);
  if (key.is_private || !key.pkey || (key.type != KeyType::kRSA && key.type != KeyType::kEC)) return;
  for (size_t i = 0; i < std::size(kAlgs); ++i) {
    const Alg& alg = kAlgs[i];
    if (alg.type != key.type || (alg.ec_coord != 0 && alg.ec_coord != key.ec_coord)) continue;
    key.verify_templates[i] = NewVerifyContext(key, alg);
  }
  // A setup that fails just leaves its slot null; its entries in OpenSSL's error queue must not
  // surface in a later, unrelated call.
  ERR_clear_error();
}

namespace {

// Also returned when a library call fails on the way, so a check that could not be completed
// counts as a failed one.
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
  // Runs at thread exit for the thread_local instance. Both free functions accept null, so slots
  // never filled need no test.
  ~RsaPkcs1Contexts() {
    EVP_MD_CTX_free(digest_);
    for (Entry& e : entries_) EVP_PKEY_CTX_free(e.ctx);
  }

  bool Verify(const JsonWebKey::Impl& key, const Alg& alg, std::span<const std::string_view> input,
              std::string_view signature) {
    const EVP_MD* md = alg.md();
    if (digest_ == nullptr) digest_ = EVP_MD_CTX_new();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hash_len = 0;
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, md, nullptr) != 1) return false;
    for (std::string_view part : input) {
      if (EVP_DigestUpdate(digest_, part.data(), part.size()) != 1) return false;
    }
    if (EVP_DigestFinal_ex(digest_, hash, &hash_len) != 1) return false;
    EVP_PKEY_CTX* ctx = Context(key, md);
    // EVP_PKEY_verify takes the finished hash, not the message. It returns 0 or a negative number
    // on failure, hence the comparison with 1.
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
      // The digest is bound into the context, so one key used with RS256 and RS384 takes two
      // entries. Unfilled slots have a null `md` and never match.
      if (e.key_id == key.id && e.md == md) return e.ctx;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey.get(), nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, md) != 1) {
      EVP_PKEY_CTX_free(ctx);
      return nullptr;
    }
    // Slots are reused in turn: the ninth distinct pair of key and digest replaces the first. A
    // slot is chosen only after setup succeeded, so a failure evicts nothing.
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

Status JsonWebKey::Verify(std::string_view alg_name, std::string_view input, std::string_view signature) const {
  return VerifyParts(alg_name, std::span<const std::string_view>(&input, 1), signature);
}

Status JsonWebKey::VerifyParts(std::string_view alg_name, std::span<const std::string_view> input,
                               std::string_view signature) const {
  const Impl& key = *impl_;
  if (key.is_private) return Error{"jose: a key with private material does not verify signatures"};
  const Alg* alg = nullptr;
  for (const Alg& a : kAlgs) {
    if (a.name == alg_name) alg = &a;
  }
  if (!alg) return Errorf("jose: unsupported algorithm %q", alg_name);
  // The algorithm name comes from the token, so it must agree with the key's own type: "HS256"
  // with an RSA key stops here, as does "ES256" (32) with a key of coordinate length 48.
  if (alg->type != key.type || (alg->ec_coord != 0 && alg->ec_coord != key.ec_coord)) {
    return Errorf("jose: algorithm %q does not fit the key", alg_name);
  }
  // HMAC and EdDSA take the input in one piece.
  std::string joined;
  std::string_view whole = input.size() == 1 ? input[0] : std::string_view();
  // RSA and EC keys hash the pieces one by one and never read `whole`, so they are spared the
  // copy.
  if (input.size() != 1 && (key.type == KeyType::kOct || key.type == KeyType::kOKP)) {
    for (std::string_view part : input) joined += part;
    whole = joined;
  }
  if (key.type == KeyType::kOct) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(alg->md(), key.secret.data(), static_cast<int>(key.secret.size()),
              reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), mac, &len)) {
      return VerifyFailed();
    }
    // The length is compared first, which keeps CRYPTO_memcmp within the signature; it then takes
    // the same time wherever the bytes differ.
    if (signature.size() != len || CRYPTO_memcmp(mac, signature.data(), len) != 0) return VerifyFailed();
    return OkStatus();
  }
  std::string der;
  if (key.type == KeyType::kEC) {
    auto d = EcdsaRawToDer(signature, key.ec_coord);
    if (!d) return d.error();
    der = std::move(*d);
    // From here on `signature` views `der`, which is why `der` is declared outside this block.
    signature = der;
  }
  if (key.type == KeyType::kRSA && !alg->pss) {
    // One set per thread, since an OpenSSL context must not be used by two threads at once; no
    // lock is needed.
    thread_local RsaPkcs1Contexts contexts;
    if (!contexts.Verify(key, *alg, input, signature)) {
      ERR_clear_error();
      return VerifyFailed();
    }
    return OkStatus();
  }
  UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return VerifyFailed();
  const size_t alg_index = static_cast<size_t>(alg - kAlgs);
  // The bounds test covers a key whose templates were never prepared, with an empty vector.
  const EVP_MD_CTX* prepared =
      alg_index < key.verify_templates.size() ? key.verify_templates[alg_index].get() : nullptr;
  if (prepared != nullptr) {
    // Verification changes the context, so it works on a copy and the prepared one stays fit for
    // other calls and threads.
    if (EVP_MD_CTX_copy_ex(ctx.get(), prepared) != 1) return VerifyFailed();
  } else {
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
  if (key.type == KeyType::kOKP) {
    // EdDSA is verified in one call, as OpenSSL offers no piecewise update for it.
    if (EVP_DigestVerify(ctx.get(), sig, signature.size(), reinterpret_cast<const unsigned char*>(whole.data()),
                         whole.size()) != 1) {
      return VerifyFailed();
    }
    return OkStatus();
  }
  for (std::string_view part : input) {
    if (EVP_DigestVerifyUpdate(ctx.get(), part.data(), part.size()) != 1) return VerifyFailed();
  }
  if (EVP_DigestVerifyFinal(ctx.get(), sig, signature.size()) != 1) return VerifyFailed();
  return OkStatus();
}

Result<std::string_view> VerifyWithKey(const JsonWebSignature& jws, size_t index, const JsonWebKey& key) {
  if (index >= jws.signatures().size()) return Error{"jose: no such signature"};
  const JwsSignature& sig = jws.signatures()[index];
  if (sig.header.crit_unprotected) return Error{"jose: \"crit\" must be in the protected header"};
  bool crit_b64 = false;
  for (const std::string& name : sig.header.crit) {
    if (name != "b64") return Errorf("jose: unsupported critical header %q", name);
    crit_b64 = true;
  }
  // "b64" false changes what is signed, so a header that has it without listing it in "crit" is
  // refused. A listed "b64" that is true passes.
  if (!sig.header.b64 && !crit_b64) return Error{"jose: \"b64\" false requires \"crit\" to list it"};
  if (sig.header.crit_malformed) return Error{"jose: \"crit\" must be an array of strings"};
  if (!jws.payload_decoded()) return Error{"jose: invalid payload encoding"};
  // The accessors return references, so these views point into `jws` and no payload is copied.
  const std::string_view parts[] = {sig.protected_text, ".", sig.header.b64 ? jws.payload_text() : jws.payload()};
  if (auto st = key.VerifyParts(sig.header.alg, parts, sig.signature); !st) return st.error();
  // The result views the payload inside `jws` and must not outlive it.
  return std::string_view(jws.payload());
}

}  // namespace zorvik::jose

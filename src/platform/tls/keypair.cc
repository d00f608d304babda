/*
 * Builds a KeyPair from a PEM certificate chain and a PEM private key, and refuses them unless the
 * key belongs to the first certificate. Blocks are first sorted by type, then decoded, then
 * compared, and only a matching set is handed over as leaf, intermediates, key and leaf DER. The
 * file variant reads both files and follows the same path.
 */
#include "platform/tls/keypair.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "platform/tls/keypair_internal.h"
#include "platform/tls/pem.h"

namespace zorvik::tls {
namespace {

// {"EC PARAMETERS", "CERTIFICATE"} becomes "[EC PARAMETERS CERTIFICATE]", for the error messages.
std::string JoinTypes(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ' ';
    out += types[i];
  }
  return out + "]";
}

bool IsSupportedKeyType(int id) { return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519; }

// PKCS #1, PKCS #8 and SEC 1, whatever the block's label says.
UniqueEvpPkey ParsePrivateKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  UniqueEvpPkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // Drops what the attempt may have queued, so later OpenSSL calls on this thread do not report
  // it.
  ERR_clear_error();
  if (!key || !IsSupportedKeyType(EVP_PKEY_get_base_id(key.get()))) return nullptr;
  return key;
}

}  // namespace

Result<KeyPairPtr> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<std::string> cert_ders;
  std::vector<std::string> skipped;
  for (std::string_view rest = cert_pem; auto block = NextPemBlock(rest);) {
    if (block->type == "CERTIFICATE") {
      cert_ders.push_back(std::move(block->bytes));
    } else {
      // Remembered only for the error text; once a certificate is found, other blocks are ignored,
      // so a file that also holds the key works.
      skipped.push_back(std::move(block->type));
    }
  }
  if (cert_ders.empty()) {
    if (skipped.empty()) return Error{"tls: failed to find any PEM data in certificate input"};
    return Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: %s",
        JoinTypes(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  for (std::string_view rest = key_pem; auto block = NextPemBlock(rest);) {
    // Accepts the plain label and prefixed ones such as "RSA PRIVATE KEY", while "EC PARAMETERS"
    // is skipped. The first match wins and later blocks are not read.
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(std::move(block->type));
  }
  if (!key_block) {
    if (skipped.empty()) return Error{"tls: failed to find any PEM data in key input"};
    // Catches a certificate passed as the key. Two or more certificates get the general message
    // instead.
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return Error{"tls: found a certificate rather than a key in the PEM for the private key"};
    }
    return Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: %s",
        JoinTypes(skipped));
  }

  std::vector<UniqueX509> certs;
  for (const std::string& der : cert_ders) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // A certificate must fill its block exactly, and one bad certificate anywhere in the chain
    // rejects the whole pair.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      return Error{"x509: malformed certificate"};
    }
    certs.push_back(std::move(cert));
  }

  UniqueEvpPkey key = ParsePrivateKey(key_block->bytes);
  if (!key) return Error{"tls: failed to parse private key"};

  // The first certificate is taken as the leaf. The returned key is borrowed from it and must not
  // be freed here.
  EVP_PKEY* public_key = X509_get0_pubkey(certs[0].get());
  ERR_clear_error();
  if (public_key == nullptr || !IsSupportedKeyType(EVP_PKEY_get_base_id(public_key))) {
    return Error{"tls: unknown public key algorithm"};
  }
  // Compared before the key values so that, say, an RSA certificate with an EC key gets its own
  // message.
  if (EVP_PKEY_get_base_id(public_key) != EVP_PKEY_get_base_id(key.get())) {
    return Error{"tls: private key type does not match public key type"};
  }
  int eq = EVP_PKEY_eq(public_key, key.get());
  ERR_clear_error();
  // EVP_PKEY_eq has zero and negative results for different or incomparable keys, so only 1 counts
  // as a match.
  if (eq != 1) return Error{"tls: private key does not match public key"};

  UniqueX509Stack intermediates(sk_X509_new_null());
  if (!intermediates) return Error{"tls: out of memory"};
  // Starts after the leaf: a chain of three puts two certificates on the stack.
  for (size_t i = 1; i < certs.size(); ++i) {
    if (sk_X509_push(intermediates.get(), certs[i].get()) == 0) return Error{"tls: out of memory"};
    // Released only after the push succeeded, so on failure the vector still owns the certificate
    // and frees it.
    certs[i].release();
  }
  // cert_ders and certs share their order, so index 0 is the leaf in both.
  return KeyPairPtr(std::make_shared<const KeyPair>(std::move(certs[0]), std::move(intermediates), std::move(key),
                                                    std::move(cert_ders[0])));
}

Result<KeyPairPtr> LoadX509KeyPairFiles(const std::string& cert_path, const std::string& key_path) {
  // Read first, so its error is the one reported when both files are unreadable.
  Result<std::string> cert = ReadFile(cert_path);
  if (!cert) return cert.error();
  Result<std::string> key = ReadFile(key_path);
  if (!key) return key.error();
  return LoadX509KeyPair(*cert, *key);
}

std::string LeafDer(const KeyPair& kp) { return kp.leaf_der(); }

// Expiry in seconds since the epoch, or 0 when the time is absent or cannot be converted.
int64_t LeafNotAfter(const KeyPair& kp) {
  struct tm t {};
  const ASN1_TIME* not_after = X509_get0_notAfter(kp.leaf());
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &t) != 1) return 0;
  // The broken-down time is in UTC, so timegm is needed; mktime would apply the local time zone.
  return static_cast<int64_t>(timegm(&t));
}

}  // namespace zorvik::tls

// The OpenSSL side of a KeyPair, for the platform layers that install it on
// TLS connections. Business modules use keypair.h only.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/handle.h"
#include "platform/tls/keypair.h"

namespace zorvik::tls {

inline void FreeX509Stack(STACK_OF(X509) * p) { sk_X509_pop_free(p, X509_free); }

using UniqueX509 = Handle<X509, X509_free>;
using UniqueX509Stack = Handle<STACK_OF(X509), FreeX509Stack>;
using UniqueEvpPkey = Handle<EVP_PKEY, EVP_PKEY_free>;
using UniqueSslCtx = Handle<SSL_CTX, SSL_CTX_free>;

// Immutable once built: OpenSSL objects are only read (and reference-counted)
// by the connections that install them.
class KeyPair {
 public:
  KeyPair(UniqueX509 leaf, UniqueX509Stack intermediates, UniqueEvpPkey key, std::string leaf_der)
      : leaf_(std::move(leaf)),
        intermediates_(std::move(intermediates)),
        key_(std::move(key)),
        leaf_der_(std::move(leaf_der)) {}

  X509* leaf() const { return leaf_.get(); }
  // The chain after the leaf, in the order of the certificate file.
  STACK_OF(X509) * intermediates() const { return intermediates_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& leaf_der() const { return leaf_der_; }

  // Makes this pair the certificate of one connection or of a context;
  // nothing is parsed, OpenSSL only takes references.
  bool InstallOn(SSL* ssl) const { return SSL_use_cert_and_key(ssl, leaf(), key(), intermediates(), 1) == 1; }
  bool InstallOn(SSL_CTX* ctx) const { return SSL_CTX_use_cert_and_key(ctx, leaf(), key(), intermediates(), 1) == 1; }

 private:
  UniqueX509 leaf_;
  UniqueX509Stack intermediates_;
  UniqueEvpPkey key_;
  std::string leaf_der_;
};

}  // namespace zorvik::tls

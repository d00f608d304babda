#include "platform/httpserver/tls_policy.h"

#include <openssl/ssl.h>

#include <utility>

#include "platform/tls/keypair_internal.h"

namespace zorvik::httpserver {
namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

int FailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kProtocols[] = "\x02h2\x08http/1.1";
  unsigned char* selected = nullptr;
  // The server's list first: h2 wins whenever the client offers it.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof(kProtocols) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Chooses the certificate once the client hello (and its server name) is
// known. The hook only copies a reference; installing it takes references.
int ChooseCertificate(SSL* ssl, int* alert, void* arg) {
  const CertificateChoice& choice = *static_cast<const CertificateChoice*>(arg);
  auto* failure = static_cast<std::string*>(SSL_get_ex_data(ssl, FailureIndex()));
  auto fail = [&](std::string message) {
    if (failure) *failure = std::move(message);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  };
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name != nullptr && *name != '\0' && choice.hook) {
    Result<tls::KeyPairPtr> chosen = choice.hook(tls::ClientHelloInfo{name});
    if (!chosen) return fail(chosen.error().message);
    if (*chosen) {
      if (!(*chosen)->InstallOn(ssl)) return fail("tls: unable to use the certificate");
      return SSL_TLSEXT_ERR_OK;
    }
  }
  if (!choice.static_certificate) return fail("tls: no certificates configured");
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void SetHandshakeFailureSlot(SSL* ssl, std::string* slot) { SSL_set_ex_data(ssl, FailureIndex(), slot); }

Status ConfigureServerTls(SSL_CTX* ctx, const CertificateChoice* choice) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Error{"tls: unable to set the lowest version"};
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Forward secrecy and AEAD only: ECDHE with AES-GCM or ChaCha20-Poly1305
  // over TLS 1.2 (RSA and ECDSA certificates), the standard TLS 1.3 suites,
  // and elliptic-curve groups (the finite-field ones cost far more per
  // handshake).
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Ciphers) != 1) return Error{"tls: unable to set the cipher suites"};
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Error{"tls: unable to set the key exchange groups"};
  // Idle connections keep no TLS buffers; a read takes what has arrived, not
  // one record header and then its body.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, &ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, const_cast<CertificateChoice*>(choice));
  if (choice->static_certificate && !choice->static_certificate->InstallOn(ctx)) {
    return Error{"tls: unable to use the static certificate"};
  }
  return OkStatus();
}

}  // namespace zorvik::httpserver

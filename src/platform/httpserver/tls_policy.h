// The server's TLS profile and its choice of certificate per handshake.
// Internal to the server.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/tls/keypair.h"

struct ssl_ctx_st;
struct ssl_st;

namespace zorvik::httpserver {

// Which certificate a handshake gets: one that names a server asks the hook
// first (an error fails the handshake; a null pair falls back); all others
// get the static certificate, and fail when there is none.
struct CertificateChoice {
  tls::CertificateHook hook;
  tls::KeyPairPtr static_certificate;
};

// Sets `ctx` up for serving: TLS 1.2 and 1.3 with forward secrecy and AEAD
// suites only, elliptic-curve groups, no renegotiation or compression, ALPN
// h2 before http/1.1, and certificates chosen by `choice` (which must
// outlive the context). Fails when OpenSSL refuses a part of it.
Status ConfigureServerTls(ssl_ctx_st* ctx, const CertificateChoice* choice);

// Where a connection's handshake records why the certificate choice failed:
// a std::string it owns, until the handshake is over.
void SetHandshakeFailureSlot(ssl_st* ssl, std::string* slot);

}  // namespace zorvik::httpserver

// A serving certificate: the chain and its private key, parsed once and
// immutable afterwards, ready to be installed on a TLS connection.
//
//   Result<KeyPairPtr> kp = LoadX509KeyPair(cert_pem, key_pem);
//
// Published as std::shared_ptr<const KeyPair>; a handshake that obtained one
// keeps it alive while it uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zorvik::tls {

class KeyPair;
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// The chain is every CERTIFICATE block of cert_pem in order, leaf first; the
// key is the first private-key block of key_pem (PKCS #1, PKCS #8 or SEC 1)
// and must match the leaf's public key.
Result<KeyPairPtr> LoadX509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// Reads both files (zorvik::ReadFile), then LoadX509KeyPair.
Result<KeyPairPtr> LoadX509KeyPairFiles(const std::string& cert_path, const std::string& key_path);

// What a certificate hook learns of a handshake.
struct ClientHelloInfo {
  std::string_view server_name;  // empty when the client named no server
};

// Consulted for handshakes that name a server. A null pointer with no error
// means "use the static certificate".
using CertificateHook = std::function<Result<KeyPairPtr>(const ClientHelloInfo&)>;

// The leaf certificate's DER bytes (for tests and diagnostics).
std::string LeafDer(const KeyPair& kp);

// The leaf certificate's notAfter in seconds since the epoch (0 when it
// cannot be read).
int64_t LeafNotAfter(const KeyPair& kp);

}  // namespace zorvik::tls

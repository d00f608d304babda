// JSON Web Signatures: the compact and JSON serializations parsed into
// their headers, payload and signatures, without checking any signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/jose/jwk.h"

namespace zorvik::jose {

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

}  // namespace zorvik::jose

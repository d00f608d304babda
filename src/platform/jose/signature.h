// Signature checks on a parsed JWS: the header rules a signature must meet
// before its key is asked.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"

namespace zorvik::jose {

// Verifies signature `index` of `jws` with `key`: "crit" must be a list that
// names only "b64", "b64" false needs "crit" to name it (RFC 7797), the
// signing input is protected-text "." payload-text ("." payload bytes when
// "b64" is false), and the algorithm is the header's "alg". Returns the
// payload on success.
Result<std::string_view> VerifyWithKey(const JsonWebSignature& jws, size_t index, const JsonWebKey& key);

}  // namespace zorvik::jose

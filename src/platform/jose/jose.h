// JOSE: JSON Web Keys and Key Sets (RFC 7517, 7518, 8037) and signed JSON Web
// Signatures (RFC 7515, 7797), verified with one key at a time.
//
//   Result<JsonWebKeySet> set = ParseJsonWebKeySet(R"({"keys":[...]})");
//   Result<JsonWebSignature> jws = ParseSigned(token);
//   if (jws && VerifyWithKey(*jws, 0, set->keys[0])) { use jws->payload(); }
//
// Every parser takes untrusted bytes and returns a Result; none aborts on
// hostile input. JSON inside JOSE objects is read strictly: member names are
// case-sensitive and a repeated member is an error. Keys are turned into
// native key objects once, when parsed; verification never parses key
// material again. All types are immutable after parsing and safe to share
// between threads.
#pragma once

#include "platform/jose/jwk.h"        // keys and key sets
#include "platform/jose/jws.h"        // JWS parsing
#include "platform/jose/signature.h"  // signature checks

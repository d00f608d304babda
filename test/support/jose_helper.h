// Keys, key sets and tokens made by an independent JOSE implementation
// (test/support/jose_helper.py: PyJWT + cryptography under /usr/bin/python3).
//
//   json::Value out = testing::RunJoseHelper(R"({"keys":{"k":{"kty":"RSA"}},
//       "tokens":[{"key":"k","alg":"RS256","payload":{"iss":"x"}}]})");
//   std::string token = out.Find("tokens")->as_array()[0].as_string();
//   std::string jwk = testing::Text(out, "public_text", "k");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace zorvik::testing {

// Runs the helper with `request` on its standard input; aborts the test
// program (with the helper's output) when it fails.
json::Value RunJoseHelper(const std::string& request);

// out[section][name] as text.
std::string Text(const json::Value& out, std::string_view section, std::string_view name);

// out["tokens"][i].
std::string Token(const json::Value& out, size_t i);

// Seconds since the epoch, now.
int64_t UnixNow();

}  // namespace zorvik::testing

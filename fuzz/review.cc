// The review endpoint on an arbitrary body: decoding of the posted review
// and encoding of the answer. A stand-in validator accepts every token and
// makes user and groups from its text (";"-separated), so that arbitrary
// texts reach the encoder. Property: every answer is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/quiet_log.h"
#include "platform/json/value.h"
#include "test/support/fake_http.h"
#include "web/token_review_endpoint.h"

namespace {

using namespace zorvik;

class EchoValidator final : public validation::Validator {
 public:
  Result<validation::AuthenticatedUser, validation::Refusal> ValidateCompositeJWT(
      const Context&, std::string_view token) const override {
    if (token.starts_with("refuse"))
      return validation::Refusal(validation::RefusalReason::kMalformed, Error{"refused"});
    validation::AuthenticatedUser user;
    size_t cut = token.find(';');
    user.UserName = std::string(token.substr(0, cut));
    while (cut != std::string_view::npos) {
      token.remove_prefix(cut + 1);
      cut = token.find(';');
      user.GroupNames.emplace_back(token.substr(0, cut));
    }
    return user;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static web::TokenReviewHandler handler(std::make_shared<EchoValidator>());
  fuzz::DropLogLines();
  testing::FakeRequest request("POST", "/authenticate", std::string(reinterpret_cast<const char*>(data), size));
  testing::FakeResponse w;
  handler.ServeHTTP(w, request);
  auto answer = json::Parse(w.body);
  if (w.status != 200 || !answer || !answer->is_object()) {
    std::fprintf(stderr, "status %d, answer not a JSON object: %s\n", w.status, w.body.c_str());
    std::abort();
  }
  return 0;
}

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

class BodyRequest final : public httpserver::Request {
 public:
  explicit BodyRequest(std::string_view body) : body_(body) {}
  std::string_view Method() const override { return "POST"; }
  std::string_view Path() const override { return "/authenticate"; }
  Result<std::string_view> Body() override { return body_; }
  const Context& context() const override { return ctx_; }
  // The handler answers at once here: no refresh of providers runs.
  std::shared_ptr<httpserver::Completion> Defer() override { return nullptr; }

 private:
  std::string_view body_;
  Context ctx_;
};

class Recorder final : public httpserver::ResponseWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int status) override { status_ = status; }
  Status Write(std::string_view data) override {
    body_.append(data);
    return OkStatus();
  }
  int status_ = 0;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static web::TokenReviewHandler handler(std::make_shared<EchoValidator>());
  fuzz::DropLogLines();
  BodyRequest request(std::string_view(reinterpret_cast<const char*>(data), size));
  Recorder w;
  handler.ServeHTTP(w, request);
  auto answer = json::Parse(w.body_);
  if (w.status_ != 200 || !answer || !answer->is_object()) {
    std::fprintf(stderr, "status %d, answer not a JSON object: %s\n", w.status_, w.body_.c_str());
    std::abort();
  }
  return 0;
}

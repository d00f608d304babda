// The token review endpoint: reads a TokenReview (authentication.k8s.io/
// v1beta1, and v1 when configured) posted by the cluster, asks the validator registry about its
// token, and answers with a TokenReview that says whether the token is
// authenticated and, if so, for which user and groups ("sso:" prefixed).
//
//   auto handler = std::make_shared<web::TokenReviewHandler>(registry, metrics);
//   router.Handle(config.Endpoint, handler);
//
// Methods other than POST get 405 and no body. Every POST gets 200 and a
// review with Content-Type application/json; a refusal is the fixed
// unauthenticated review, its cause goes to the log only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/httpserver/handler.h"
#include "validation/validator_if.h"

namespace zorvik::web {

// How a token review ended: authenticated, or the class of the refusal.
enum class ReviewOutcome {
  kAuthenticated,
  kBadRequest,  // unreadable body, not a review, wrong apiVersion or kind, no token
  kMalformedToken,
  kIssuer,  // no validator for the token's issuer
  kAudience,
  kExpired,  // expired beyond the tolerance, or not yet valid
  kAlgorithm,
  kSignature,
  kClaims,
  kKeysUnavailable,  // with unavailable_keys_as_error: the keys could not be obtained
  kCount
};

// Told of every answered review (the service's metrics count them). Called
// from server threads and from the thread that ends waits, concurrently.
class ReviewObserverIf {
 public:
  virtual ~ReviewObserverIf() = default;
  // One review answered, `elapsed` after it arrived.
  virtual void ReviewDone(ReviewOutcome outcome, std::chrono::nanoseconds elapsed) = 0;
};

// The members of a review that this endpoint writes; everything else of the
// published type stays empty in its answers.
struct UserInfo {
  std::string Username;
  std::vector<std::string> Groups;
};

struct TokenReviewStatus {
  bool Authenticated = false;
  UserInfo User;
  std::string Error;
};

struct TokenReview {
  std::string Kind;
  std::string APIVersion;
  TokenReviewStatus Status;
};

// The answer to every refused review.
extern const TokenReview UnauthenticatedResponse;

// status.error of a refusal whose keys could not be obtained, with
// UNAVAILABLE_KEYS_AS_ERROR: the caller takes the review as failed rather
// than refused, and does not keep the answer.
inline constexpr std::string_view kKeysUnavailableError = "signing keys of the token's issuer unavailable";

inline constexpr char kTokenReviewVersionsEnvVar[] = "TOKEN_REVIEW_VERSIONS";
inline constexpr char kUnavailableKeysAsErrorEnvVar[] = "UNAVAILABLE_KEYS_AS_ERROR";

// The versions of authentication.k8s.io whose reviews are judged; a review of
// another version is refused.
struct TokenReviewVersions {
  bool v1beta1 = true;
  bool v1 = false;
  bool operator==(const TokenReviewVersions&) const = default;
};

// What the handler does beyond the plain endpoint; the defaults are the plain
// endpoint.
struct ReviewOptions {
  TokenReviewVersions versions;
  // A refusal whose keys could not be obtained (Refusal::keys_unavailable)
  // is answered with kKeysUnavailableError in status.error and counted as
  // kKeysUnavailable; false: as any refusal of its class.
  bool unavailable_keys_as_error = false;
};

// TOKEN_REVIEW_VERSIONS's value: "v1beta1", "v1" or both, separated by a
// comma, each entry trimmed of blanks. Unset or empty: v1beta1 alone. Anything
// else (an unknown or empty entry, a version named twice) is an error naming
// the variable and the value.
Result<TokenReviewVersions> ParseTokenReviewVersions(const char* value);  // nullptr: unset

// UNAVAILABLE_KEYS_AS_ERROR's value: "true" or "false"; unset or empty:
// false. Anything else is an error naming the variable and the value.
Result<bool> ParseUnavailableKeysAsError(const char* value);  // nullptr: unset

// Encodes the review as the type's JSON form (empty optional members left
// out, metadata.creationTimestamp null, spec empty) and writes it. Logs and
// returns the write error; logs the closing "End: Token review" line on success.
Status marshalAndSendResponse(httpserver::ResponseWriter& w, const TokenReview& review);

// Sends the unauthenticated answer.
void sendErrorResponse(httpserver::ResponseWriter& w);

// Appends the JSON form of the review to *out (exposed for tests).
void AppendTokenReviewJSON(std::string* out, const TokenReview& review);

class TokenReviewHandler final : public httpserver::Handler {
 public:
  // `observer` is told of every answer; null counts nothing.
  explicit TokenReviewHandler(std::shared_ptr<const validation::Validator> validator,
                              std::shared_ptr<ReviewObserverIf> observer = nullptr, ReviewOptions options = {})
      : Validator(std::move(validator)), observer(std::move(observer)), options(options) {}

  void ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) override;

  // Start-up puts the validator registry here; only read while serving.
  std::shared_ptr<const validation::Validator> Validator;
  // Who is told of every answer (null: nobody) and which versions are
  // answered; set at creation.
  const std::shared_ptr<ReviewObserverIf> observer;
  const ReviewOptions options;
};

}  // namespace zorvik::web

#include "web/token_review_endpoint.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "base/split.h"
#include "base/utf8.h"
#include "platform/json/typed.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace zorvik::web {
namespace {

constexpr std::string_view kAPIVersion = "authentication.k8s.io/v1beta1";
constexpr std::string_view kAPIVersionV1 = "authentication.k8s.io/v1";
constexpr std::string_view kKind = "TokenReview";
constexpr std::string_view kPrefix = "sso:";

// The shape of a posted review, so that a member of the wrong JSON type is
// refused as the published type would refuse it. Only apiVersion, kind and
// spec.token are kept.
enum Slot { kSlotAPIVersion, kSlotKind, kSlotToken, kSlotCount };

using json::FieldKind;
using json::FieldSpec;
using json::StructSpec;

const FieldSpec kOwnerReferenceFields[] = {
    {"apiVersion", FieldKind::kString}, {"kind", FieldKind::kString},     {"name", FieldKind::kString},
    {"uid", FieldKind::kString},        {"controller", FieldKind::kBool}, {"blockOwnerDeletion", FieldKind::kBool},
};
const StructSpec kOwnerReference{"v1.OwnerReference", kOwnerReferenceFields};

const FieldSpec kManagedFieldsEntryFields[] = {
    {"manager", FieldKind::kString},     {"operation", FieldKind::kString},  {"apiVersion", FieldKind::kString},
    {"time", FieldKind::kTime},          {"fieldsType", FieldKind::kString}, {"fieldsV1", FieldKind::kAny},
    {"subresource", FieldKind::kString},
};
const StructSpec kManagedFieldsEntry{"v1.ManagedFieldsEntry", kManagedFieldsEntryFields};

const FieldSpec kObjectMetaFields[] = {
    {"name", FieldKind::kString},
    {"generateName", FieldKind::kString},
    {"namespace", FieldKind::kString},
    {"selfLink", FieldKind::kString},
    {"uid", FieldKind::kString},
    {"resourceVersion", FieldKind::kString},
    {"generation", FieldKind::kInt64},
    {"creationTimestamp", FieldKind::kTime},
    {"deletionTimestamp", FieldKind::kTime},
    {"deletionGracePeriodSeconds", FieldKind::kInt64},
    {"labels", FieldKind::kStringMap},
    {"annotations", FieldKind::kStringMap},
    {"ownerReferences", FieldKind::kStructList, &kOwnerReference},
    {"finalizers", FieldKind::kStringList},
    {"managedFields", FieldKind::kStructList, &kManagedFieldsEntry},
};
const StructSpec kObjectMeta{"v1.ObjectMeta", kObjectMetaFields};

const FieldSpec kSpecFields[] = {
    {"token", FieldKind::kString, nullptr, kSlotToken},
    {"audiences", FieldKind::kStringList},
};
const StructSpec kSpec{"v1beta1.TokenReviewSpec", kSpecFields};

const FieldSpec kUserInfoFields[] = {
    {"username", FieldKind::kString},
    {"uid", FieldKind::kString},
    {"groups", FieldKind::kStringList},
    {"extra", FieldKind::kStringListMap},
};
const StructSpec kUserInfo{"v1beta1.UserInfo", kUserInfoFields};

const FieldSpec kStatusFields[] = {
    {"authenticated", FieldKind::kBool},
    {"user", FieldKind::kStruct, &kUserInfo},
    {"audiences", FieldKind::kStringList},
    {"error", FieldKind::kString},
};
const StructSpec kStatus{"v1beta1.TokenReviewStatus", kStatusFields};

const FieldSpec kTokenReviewFields[] = {
    {"kind", FieldKind::kString, nullptr, kSlotKind}, {"apiVersion", FieldKind::kString, nullptr, kSlotAPIVersion},
    {"metadata", FieldKind::kStruct, &kObjectMeta},   {"spec", FieldKind::kStruct, &kSpec},
    {"status", FieldKind::kStruct, &kStatus},
};
const StructSpec kTokenReview{"v1beta1.TokenReview", kTokenReviewFields};

// Per-thread scratch, so that a review costs no allocation once a thread has
// served one of about the same size.
struct Scratch {
  json::TypedDecoder decoder;
  TokenReview review;
  std::string encoded;
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Writes "sso:" and the first two "@"-separated pieces of the entry, lowered,
// into *out. False (and nothing written) when the entry holds no "@".
bool MapGroup(std::string_view entry, std::string* out) {
  size_t first = entry.find('@');
  if (first == std::string_view::npos) return false;
  size_t second = entry.find('@', first + 1);
  std::string_view kept = entry.substr(0, second);  // piece0 "@" piece1
  out->assign(kPrefix);
  out->append(kept);
  bool ascii = true;
  for (auto it = out->begin() + kPrefix.size(); it != out->end(); ++it) {
    const char c = *it;
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') *it = static_cast<char>(c + ('a' - 'A'));
  }
  if (!ascii) {
    out->assign(kPrefix);
    out->append(ToLowerUnicode(kept));
  }
  return true;
}

ReviewOutcome OutcomeOf(validation::RefusalReason reason) {
  switch (reason) {
    case validation::RefusalReason::kMalformed:
      return ReviewOutcome::kMalformedToken;
    case validation::RefusalReason::kIssuer:
      return ReviewOutcome::kIssuer;
    case validation::RefusalReason::kAudience:
      return ReviewOutcome::kAudience;
    case validation::RefusalReason::kExpired:
      return ReviewOutcome::kExpired;
    case validation::RefusalReason::kAlgorithm:
      return ReviewOutcome::kAlgorithm;
    case validation::RefusalReason::kSignature:
      return ReviewOutcome::kSignature;
    case validation::RefusalReason::kClaims:
      return ReviewOutcome::kClaims;
  }
  return ReviewOutcome::kMalformedToken;
}

// Counts one answered review with the time since it began.
class ReviewTimer {
 public:
  explicit ReviewTimer(std::shared_ptr<ReviewObserverIf> observer)
      : observer_(std::move(observer)), start_(std::chrono::steady_clock::now()) {}
  void Done(ReviewOutcome outcome) const {
    if (observer_) observer_->ReviewDone(outcome, std::chrono::steady_clock::now() - start_);
  }

 private:
  std::shared_ptr<ReviewObserverIf> observer_;
  std::chrono::steady_clock::time_point start_;
};

// How a judged review is answered: in the version it came in, and with
// status.error for keys that could not be obtained when so configured.
struct Reply {
  std::string_view api_version;  // one of the constants above
  bool unavailable_keys_as_error = false;
};

// Sends the unauthenticated answer in the review's version, with `error` in
// status.error when it is not empty.
void SendRefusal(httpserver::ResponseWriter& w, std::string_view api_version, std::string_view error = {}) {
  if (api_version == kAPIVersion && error.empty()) {
    sendErrorResponse(w);
    return;
  }
  TokenReview& review = ThreadScratch().review;
  review.Kind = kKind;
  review.APIVersion = api_version;
  review.Status.Authenticated = false;
  review.Status.User.Username.clear();
  review.Status.User.Groups.clear();
  review.Status.Error = error;
  (void)marshalAndSendResponse(w, review);
}

// Answers a judged review: the user and groups, or the refusal.
void Answer(httpserver::ResponseWriter& w, const Result<validation::AuthenticatedUser, validation::Refusal>& user,
            const Reply& reply, const ReviewTimer& timer) {
  if (!user) {
    LOG_ERROR("Invalid token: %+v", user.error());
    if (reply.unavailable_keys_as_error && user.error().keys_unavailable) {
      SendRefusal(w, reply.api_version, kKeysUnavailableError);
      timer.Done(ReviewOutcome::kKeysUnavailable);
      return;
    }
    SendRefusal(w, reply.api_version);
    timer.Done(OutcomeOf(user.error().reason));
    return;
  }
  LOG_INFO_V(log::LOGLEVEL_DEBUG, "Claims: GroupNames: %v, UserName: %s, Domain: %s", Untrusted(user->GroupNames),
             Untrusted(user->UserName), Untrusted(user->Domain));

  TokenReview& review = ThreadScratch().review;
  review.Kind = kKind;
  review.APIVersion = reply.api_version;
  review.Status.Authenticated = true;
  review.Status.Error.clear();
  review.Status.User.Username.assign(kPrefix);
  review.Status.User.Username.append(user->UserName);
  std::vector<std::string>& groups = review.Status.User.Groups;
  size_t count = 0;
  for (const std::string& entry : user->GroupNames) {
    // Strings already in the vector are overwritten in place to keep their buffers.
    if (count == groups.size()) groups.emplace_back();
    if (MapGroup(entry, &groups[count])) ++count;
  }
  groups.resize(count);

  Status sent = marshalAndSendResponse(w, review);
  timer.Done(ReviewOutcome::kAuthenticated);
  if (!sent) return;
  LOG_INFO_V(log::LOGLEVEL_DEBUG, "Sent authenticated response");
}

// A refused review whose token names a key that followed providers lack:
// it waits for their key-set fetches, without a server thread, and is judged
// again when one's latest set holds the token's key. The providers end every
// wait (the fetch arrives, fails, or takes too long); the answer, its line
// and its duration are written then, on whichever thread ends the last wait.
class WaitingReview {
 public:
  WaitingReview(std::shared_ptr<const validation::Validator> validator, httpserver::ResponseWriter& w,
                httpserver::Request& r, std::string_view token, validation::Refusal refused, Reply reply,
                ReviewTimer timer)
      : validator_(std::move(validator)),
        w_(w),
        r_(r),
        token_(token),
        refused_(std::move(refused)),
        reply_(reply),
        timer_(timer) {}

  // Asks every provider for its key set; true when the review now waits
  // (its answer deferred), false when it has been answered already.
  static bool Wait(const std::shared_ptr<WaitingReview>& self) {
    const validation::Refusal& refusal = self->refused_;
    for (const auto& provider : refusal.refreshable) {
      self->Expect();
      if (!provider->AwaitKeySet(self->r_.context(), refusal.kid,
                                 [self](validation::KeySetFetch outcome) { self->ProviderDone(outcome); })) {
        self->ProviderDone(validation::KeySetFetch::kNotFound);
      }
    }
    std::unique_lock<std::mutex> lock(self->mu_);
    if (--self->outstanding_ == 0) {
      // Nobody to wait for (any more): answer on this thread.
      lock.unlock();
      self->Finish();
      return false;
    }
    self->completion_ = self->r_.Defer();
    return true;
  }

 private:
  void Expect() {
    std::lock_guard<std::mutex> lock(mu_);
    ++outstanding_;
  }

  void ProviderDone(validation::KeySetFetch outcome) {
    std::shared_ptr<httpserver::Completion> completion;
    {
      std::lock_guard<std::mutex> lock(mu_);
      found_ = found_ || outcome == validation::KeySetFetch::kFound;
      unavailable_ = unavailable_ || outcome == validation::KeySetFetch::kUnavailable;
      if (--outstanding_ != 0 || !completion_) return;
      completion = std::move(completion_);
    }
    Finish();
    completion->Done();
  }

  void Finish() {
    validation::Refusal refused = refused_;
    if (found_) {
      // A refusal now is final: the providers have just fetched.
      Result<validation::AuthenticatedUser, validation::Refusal> again =
          validator_->ValidateCompositeJWT(r_.context(), token_);
      if (again) {
        Answer(w_, again, reply_, timer_);
        return;
      }
      refused = again.error();
    }
    // Still refused for want of the key, and some provider's keys could not
    // be had: the key may be among them.
    if (unavailable_ && !refused.refreshable.empty()) refused.keys_unavailable = true;
    Answer(w_, refused, reply_, timer_);
  }

  const std::shared_ptr<const validation::Validator> validator_;
  httpserver::ResponseWriter& w_;
  httpserver::Request& r_;
  const std::string token_;
  const validation::Refusal refused_;
  const Reply reply_;
  const ReviewTimer timer_;

  std::mutex mu_;
  int outstanding_ = 1;  // the providers still fetching, and the handler until it has asked them all
  bool found_ = false;
  bool unavailable_ = false;
  std::shared_ptr<httpserver::Completion> completion_;
};

}  // namespace

const TokenReview UnauthenticatedResponse{std::string(kKind), std::string(kAPIVersion), {}};

void AppendTokenReviewJSON(std::string* out, const TokenReview& review) {
  // Members in the published type's order; empty optional members omitted.
  out->push_back('{');
  bool comma = false;
  if (!review.Kind.empty()) {
    out->append("\"kind\":");
    json::AppendQuoted(out, review.Kind);
    comma = true;
  }
  if (!review.APIVersion.empty()) {
    if (comma) out->push_back(',');
    out->append("\"apiVersion\":");
    json::AppendQuoted(out, review.APIVersion);
    comma = true;
  }
  if (comma) out->push_back(',');
  out->append(R"("metadata":{"creationTimestamp":null},"spec":{},"status":{)");
  if (review.Status.Authenticated) out->append(R"("authenticated":true,)");
  out->append(R"("user":{)");
  const UserInfo& user = review.Status.User;
  if (!user.Username.empty()) {
    out->append("\"username\":");
    json::AppendQuoted(out, user.Username);
  }
  if (!user.Groups.empty()) {
    if (!user.Username.empty()) out->push_back(',');
    out->append("\"groups\":[");
    for (size_t i = 0; i < user.Groups.size(); ++i) {
      if (i > 0) out->push_back(',');
      json::AppendQuoted(out, user.Groups[i]);
    }
    out->push_back(']');
  }
  out->push_back('}');
  if (!review.Status.Error.empty()) {
    out->append(",\"error\":");
    json::AppendQuoted(out, review.Status.Error);
  }
  out->append("}}");
}

Status marshalAndSendResponse(httpserver::ResponseWriter& w, const TokenReview& review) {
  std::string& encoded = ThreadScratch().encoded;
  encoded.clear();
  AppendTokenReviewJSON(&encoded, review);
  if (Status s = w.Write(encoded); !s) {
    LOG_ERROR("Error writing response: %+v", s.error());
    return s;
  }
  static const std::string kNoUser;
  // The user name comes from the token's claims.
  LOG_INFO("End: Token review - authenticated = %t, user = %s", review.Status.Authenticated,
           Untrusted(review.Status.Authenticated ? review.Status.User.Username : kNoUser));
  return OkStatus();
}

void sendErrorResponse(httpserver::ResponseWriter& w) { (void)marshalAndSendResponse(w, UnauthenticatedResponse); }

void TokenReviewHandler::ServeHTTP(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const ReviewTimer timer(observer);
  LOG_INFO("Begin: Token review");
  if (r.Method() != "POST") {
    w.WriteHeader(405);
    LOG_ERROR("Received non-POST method on token review endpoint");
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);

  Result<std::string_view> body = r.Body();
  if (!body) {
    LOG_ERROR("Unable to read request body: %+v", body.error());
    sendErrorResponse(w);
    timer.Done(ReviewOutcome::kBadRequest);
    return;
  }

  Scratch& scratch = ThreadScratch();
  std::string_view slots[kSlotCount];
  if (Status s = scratch.decoder.Decode(*body, kTokenReview, slots); !s) {
    LOG_ERROR("Bad payload: %+v", Untrusted(s.error()));
    sendErrorResponse(w);
    timer.Done(ReviewOutcome::kBadRequest);
    return;
  }
  // From here on the review is answered in its own version.
  Reply reply;
  reply.unavailable_keys_as_error = options.unavailable_keys_as_error;
  if (options.versions.v1beta1 && slots[kSlotAPIVersion] == kAPIVersion) {
    reply.api_version = kAPIVersion;
  } else if (options.versions.v1 && slots[kSlotAPIVersion] == kAPIVersionV1) {
    reply.api_version = kAPIVersionV1;
  } else {
    LOG_ERROR("Invalid apiversion: %+v", Untrusted(slots[kSlotAPIVersion]));
    sendErrorResponse(w);
    timer.Done(ReviewOutcome::kBadRequest);
    return;
  }
  if (slots[kSlotKind] != kKind) {
    LOG_ERROR("Invalid kind: %+v", Untrusted(slots[kSlotKind]));
    SendRefusal(w, reply.api_version);
    timer.Done(ReviewOutcome::kBadRequest);
    return;
  }
  if (slots[kSlotToken].empty()) {
    LOG_ERROR("Empty token");
    SendRefusal(w, reply.api_version);
    timer.Done(ReviewOutcome::kBadRequest);
    return;
  }

  Result<validation::AuthenticatedUser, validation::Refusal> user =
      Validator->ValidateCompositeJWT(r.context(), slots[kSlotToken]);
  if (!user && !user.error().refreshable.empty()) {
    // The key the token names may have been published since its providers'
    // sets were fetched.
    auto waiting = std::make_shared<WaitingReview>(Validator, w, r, slots[kSlotToken], user.error(), reply, timer);
    WaitingReview::Wait(waiting);
    return;
  }
  Answer(w, user, reply, timer);
}

Result<TokenReviewVersions> ParseTokenReviewVersions(const char* value) {
  if (value == nullptr || *value == '\0') return TokenReviewVersions{};
  const std::string_view text(value);
  TokenReviewVersions versions{false, false};
  for (std::string_view entry : SplitCommaList(text)) {
    // A version named twice, or an empty entry, is most likely a slip in the
    // value: ending start-up shows it.
    bool* slot = entry == "v1beta1" ? &versions.v1beta1 : entry == "v1" ? &versions.v1 : nullptr;
    if (slot == nullptr || *slot) {
      return Errorf("invalid %s %q: want v1beta1, v1 or both, separated by a comma", kTokenReviewVersionsEnvVar, text);
    }
    *slot = true;
  }
  return versions;
}

Result<bool> ParseUnavailableKeysAsError(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  const std::string_view text(value);
  if (text == "true") return true;
  if (text == "false") return false;
  return Errorf("invalid %s %q: want true or false", kUnavailableKeysAsErrorEnvVar, text);
}

}  // namespace zorvik::web

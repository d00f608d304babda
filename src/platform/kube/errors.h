// Errors of the Kubernetes API client. An answer of the API server that is
// not a success becomes a KubeError carrying the Status reason ("NotFound",
// "Conflict", "Forbidden", "AlreadyExists", ...) and the Status message as
// its text; a transport failure or a refusal before any request carries no
// reason.
//
//   KubeResult<WebhookAuthenticator> got = client.Get(name);
//   if (!got && IsNotFound(got.error())) ...
//   if (!got) return Errorf("Failure getting WebhookAuthenticator %s: %v", name, got.error());
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace zorvik::kube {

// An Error (message is the text) with the API status beside it, so that it
// formats as %v like any other error.
struct KubeError : Error {
  std::string reason;  // Status reason; empty when no API status was received
  int code = 0;        // HTTP status code; 0 when no answer was received

  KubeError() = default;
  KubeError(std::string message_text, std::string reason_text = {}, int status_code = 0)
      : Error{std::move(message_text)}, reason(std::move(reason_text)), code(status_code) {}
};

inline bool IsNotFound(const KubeError& e) { return e.reason == "NotFound"; }

// A value or a KubeError.
template <typename T>
using KubeResult = Result<T, KubeError>;

}  // namespace zorvik::kube

// A provider's answers: the bytes decoded as a discovery document (and the
// key-set address it names turned into a request) and as a JSON Web Key Set.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_log.h"
#include "oidc/oidc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorvik::fuzz::DropLogLines();
  zorvik::httpclient::Response response;
  response.status_code = 200;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  zorvik::oidc::oidcDiscoveryDocument document;
  if (zorvik::oidc::parseJsonResponse(response, &document)) (void)zorvik::oidc::makeGetRequest(document.JwksUri);
  zorvik::jose::JsonWebKeySet keys;
  (void)zorvik::oidc::parseJsonResponse(response, &keys);
  return 0;
}

// The HTTP/2 session: client frames after the connection preface (which the
// target supplies), read in pieces; every request that comes out is answered
// and the session's output drained, as the connection does; idle memory is
// given back between reads, as the quiet-connection sweep may do, and some
// inputs are shed halfway, as the memory budget may do. What the session
// counts as held never goes below zero (it would wrap to a huge count).
#include "platform/httpserver/h2_session.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpserver/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorvik::httpserver;
  ServerLimits limits;
  limits.h2.max_concurrent_streams = 16;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 4096;
  auto created = H2Session::Create(limits);
  if (!created) return 0;
  H2Session& session = **created;
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const size_t chunk = 1 + size % 97;
  const size_t shed_at = size % 5 == 0 ? input.size() / 2 : input.size();
  constexpr size_t kAbsurd = size_t{1} << 40;
  std::string out;
  while (!rest.empty() && session.Alive()) {
    if (input.size() - rest.size() >= shed_at) session.Shed();
    std::string_view piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    if (!session.Receive(piece)) break;
    for (H2Request& r : session.TakeRequests()) {
      ResponseBuffer w;
      w.SetHeader("Content-Type", "text/plain");
      w.WriteHeader(r.too_large ? 413 : 200);
      (void)w.Write(r.body.substr(0, 64));
      if (r.stream_id % 3 == 0) {
        session.Reset(r.stream_id, kH2RefusedStream);
      } else {
        (void)session.Respond(r.stream_id, r.method == "HEAD", w);
      }
    }
    out.clear();
    if (!session.Send(out, 1 << 16)) break;
    session.ReleaseIdleMemory();
    if (session.held_bytes() > kAbsurd) __builtin_trap();
  }
  out.clear();
  (void)session.Send(out, 1 << 16);
  return 0;
}

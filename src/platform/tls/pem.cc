#include "platform/tls/pem.h"

#include "base/base64.h"

namespace zorvik::tls {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PemBlock> NextPemBlock(std::string_view& rest) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  while (true) {
    size_t at;
    if (rest.starts_with(kBegin)) {
      at = 0;
    } else {
      at = rest.find(std::string("\n").append(kBegin));
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    rest.remove_prefix(at + kBegin.size());
    size_t eol = rest.find('\n');
    std::string_view type_line = TrimRight(rest.substr(0, eol));
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!type_line.ends_with(kDashes)) continue;
    std::string type(type_line.substr(0, type_line.size() - kDashes.size()));

    // The END line, like the BEGIN line, starts a line of its own.
    std::string end_marker = "-----END " + type + kDashes.data();
    size_t end = 0;
    if (!rest.starts_with(end_marker)) {
      end = rest.find("\n" + end_marker);
      if (end == std::string_view::npos) continue;
      ++end;
    }
    std::string_view body = rest.substr(0, end);
    std::string_view after = rest.substr(end + end_marker.size());
    size_t after_eol = after.find('\n');
    if (!TrimRight(after.substr(0, after_eol)).empty()) continue;

    // Optional "Name: value" headers end at a blank line.
    std::string headers;
    if (size_t colon = body.find(':'); colon != std::string_view::npos && colon < body.find('\n')) {
      size_t blank = body.find("\n\n");
      size_t line_break = 1;
      if (size_t crlf = body.find("\r\n\r\n"); crlf != std::string_view::npos && crlf < blank) {
        blank = crlf;
        line_break = 2;
      }
      if (blank == std::string_view::npos) continue;
      headers = body.substr(0, blank + line_break);
      body.remove_prefix(blank + 2);
    }
    std::string compact;
    compact.reserve(body.size());
    for (char c : body) {
      if (!IsSpace(c)) compact.push_back(c);
    }
    Result<std::string> der = Base64Decode(compact);
    if (!der) continue;
    rest = after_eol == std::string_view::npos ? std::string_view() : after.substr(after_eol + 1);
    return PemBlock{std::move(type), std::move(*der), std::move(headers)};
  }
}

std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text) { return NextPemBlock(text); }

std::string EncodePem(const PemBlock& block) {
  const std::string encoded = Base64Encode(block.bytes);
  std::string out;
  out.reserve(block.type.size() * 2 + block.headers.size() + encoded.size() + encoded.size() / 64 + 40);
  out.append("-----BEGIN ").append(block.type).append("-----\n");
  if (!block.headers.empty()) out.append(block.headers).push_back('\n');
  for (size_t i = 0; i < encoded.size(); i += 64) out.append(encoded, i, 64).push_back('\n');
  out.append("-----END ").append(block.type).append("-----\n");
  return out;
}

}  // namespace zorvik::tls

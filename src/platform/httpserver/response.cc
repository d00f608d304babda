/*
 * Builds one response in memory and renders it once the handler is finished. Headers count only
 * until the status is fixed, by WriteHeader or by the first Write, which implies 200; body bytes
 * then pile up in body_. FinalHeaders merges the stored headers with defaults worked out from that
 * body, and Http1 puts a status line before them and the body after. Both read body_, so they must
 * run before TakeBody moves it out.
 */
#include "platform/httpserver/response.h"

#include <strings.h>

#include <array>
#include <ctime>

#include "base/format.h"
#include "base/http_status.h"

namespace zorvik::httpserver {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
    if (EqualsIgnoreCase(name, h)) return true;
  }
  return false;
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start or after a hyphen and lowered elsewhere, so "x-CONTENT-type"
    // becomes "X-Content-Type" and "ETag" becomes "Etag". Only ASCII letters change.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  // Leading whitespace is skipped for the tag checks only. An empty or all-blank body leaves text
  // empty, matches no tag and ends as text/plain.
  size_t start = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view text = start == std::string_view::npos ? std::string_view() : head.substr(start);
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // The byte after the tag must be a space or '>', hence the strict size test: "<br>" fails "<B"
    // because 'r' follows, then matches "<BR".
    if (text.size() > tag.size() && EqualsIgnoreCase(text.substr(0, tag.size()), tag) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : head) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text; any other control
    // byte below 0x20 makes the body binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDateNow() {
  // Formatted once a second by each thread.
  thread_local std::time_t formatted_at = -1;
  thread_local char text[40];
  thread_local int length = 0;
  std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names keep the date independent of the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    formatted_at = now;
  }
  return std::string(text, static_cast<size_t>(length));
}

void ResponseBuffer::SetHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  std::string canonical = CanonicalHeaderName(name);
  // Stored names are canonical, so this exact comparison also replaces a value set under different
  // casing.
  std::erase_if(headers_, [&](const auto& h) { return h.first == canonical; });
  headers_.emplace_back(std::move(canonical), std::string(value));
}

void ResponseBuffer::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Status ResponseBuffer::Write(std::string_view data) {
  // Even an empty write fixes the status, after which SetHeader and WriteHeader have no effect.
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) return Error{"http: request method or response status code does not allow body"};
  body_.append(data);
  return OkStatus();
}

std::vector<std::pair<std::string, std::string>> ResponseBuffer::FinalHeaders(bool head, bool http1) const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers_.size() + 4);
  int code = status();
  if (!http1) out.emplace_back(":status", std::to_string(code));
  bool has_type = false, has_length = false, has_date = false;
  for (const auto& [name, value] : headers_) {
    if (!http1 && IsConnectionSpecific(name)) continue;
    has_type |= name == "Content-Type";
    has_length |= name == "Content-Length";
    has_date |= name == "Date";
    out.emplace_back(name, value);
  }
  if (BodyAllowed(code)) {
    if (!has_type && !body_.empty()) out.emplace_back("Content-Type", std::string(DetectContentType(body_)));
    // A HEAD answer with no body written omits the length, since 0 could contradict what GET would
    // send; a body that was written is still measured.
    if (!has_length && (!head || !body_.empty())) out.emplace_back("Content-Length", std::to_string(body_.size()));
  }
  if (!has_date) out.emplace_back("Date", HttpDateNow());
  if (!http1) {
    // Lowering comes last so that it covers the defaults too.
    for (auto& h : out) {
      for (char& c : h.first) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  return out;
}

std::string ResponseBuffer::Http1(bool head, bool close) const {
  int code = status();
  std::string_view text = HttpStatusText(code);
  std::string out =
      text.empty() ? Sprintf("HTTP/1.1 %d status code %d\r\n", code, code) : Sprintf("HTTP/1.1 %d %s\r\n", code, text);
  for (const auto& [name, value] : FinalHeaders(head, /*http1=*/true)) {
    // The handler's own value gives way to the "close" appended below, so the header appears once.
    if (close && name == "Connection") continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (close) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!head && BodyAllowed(code)) out.append(body_);
  return out;
}

}  // namespace zorvik::httpserver

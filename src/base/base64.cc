/*
 * Converts bytes to and from base64 in two alphabets, the standard one and the URL one. Both
 * encoders share one routine and differ in alphabet and padding. Standard decoding strips newlines
 * if asked, checks the length, cuts off the padding and passes the rest to the group decoder. URL
 * decoding has its own fast loop and turns to that same group decoder for its errors.
 */
#include "base/base64.h"

#include <array>

namespace zorvik {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time: the index is a character's byte, the value its 6-bit digit,
// and other bytes stay -1. With kStd, 'A' gives 0 and '/' gives 63. Stopping at 64 leaves out the
// literal's terminating NUL.
constexpr std::array<int8_t, 256> MakeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kStdTable = MakeTable(kStd);
constexpr std::array<int8_t, 256> kUrlTable = MakeTable(kUrl);

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast keeps bytes from 0x80 up from being sign-extended and spilling ones into the higher
  // digits.
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded groups; `text` holds only alphabet characters.
Result<std::string> DecodeGroups(std::string_view text, const std::array<int8_t, 256>& table,
                                 size_t offset_for_errors) {
  if (text.size() % 4 == 1) {
    return Error{"illegal base64 data at input byte " + std::to_string(offset_for_errors + text.size() - 1)};
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return Error{"illegal base64 data at input byte " + std::to_string(offset_for_errors + i)};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, otherwise several texts would decode to the same bytes. "-_9"
  // ends in 61 (111101), whose low two bits are 01, so it fails at byte 2.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error{"illegal base64 data at input byte " + std::to_string(offset_for_errors + text.size() - 1)};
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return Encode(data, kUrl, false); }

Result<std::string> Base64Decode(std::string_view text, bool skip_newlines) {
  const auto& table = kStdTable;
  std::string clean;
  if (skip_newlines && text.find_first_of("\r\n") != std::string_view::npos) {
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') clean += c;
    }
    // The view now points into clean, which is declared outside this block so that it outlives the
    // decoding. Error positions count without the newlines.
    text = clean;
  }
  if (text.size() % 4 != 0) {
    return Error{"illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4)};
  }
  size_t pad = 0;
  // At most two '=' are taken off. A further one stays in body and fails there, since '=' is not
  // in the alphabet.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string_view body = text.substr(0, text.size() - pad);
  return DecodeGroups(body, table, 0);
}

// The token path decodes three segments per token, so this one decodes four
// characters at a time and words its errors only on the slow path.
Result<std::string> Base64UrlDecode(std::string_view in) {
  const auto& table = kUrlTable;
  const size_t n = in.size();
  const size_t rem = n % 4;
  if (rem == 1) return DecodeGroups(in, table, 0);
  // The exact size: two leftover characters add one byte and three add two, so n = 7 gives 3 + 2 =
  // 5.
  std::string out(n / 4 * 3 + (rem ? rem - 1 : 0), '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t i = 0;
  // Collects the sign bit of the lookups: a single -1 makes it negative for good, which spares the
  // loop a branch per character.
  int bad = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
    bad |= a | b | c | d;
    uint32_t x = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6) |
                 static_cast<uint32_t>(d);
    o[0] = static_cast<unsigned char>(x >> 16);
    o[1] = static_cast<unsigned char>(x >> 8);
    o[2] = static_cast<unsigned char>(x);
  }
  if (rem == 2) {
    int a = table[p[i]], b = table[p[i + 1]];
    bad |= a | b | ((b & 0x0F) ? -1 : 0);  // non-zero trailing bits
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
  } else if (rem == 3) {
    int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]];
    bad |= a | b | c | ((c & 0x03) ? -1 : 0);
    o[0] = static_cast<unsigned char>((a << 2) | (b >> 4));
    o[1] = static_cast<unsigned char>(((b & 0x0F) << 4) | (c >> 2));
  }
  // The bytes written so far are dropped. The slow pass applies the same tests again and so must
  // fail, this time with the position.
  if (bad < 0) return DecodeGroups(in, table, 0);
  return out;
}

}  // namespace zorvik

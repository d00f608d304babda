#include "platform/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <exception>
#include <string>

#include "base/format.h"
#include "base/hex.h"

namespace zorvik::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool IsNullText(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool IsBoolText(std::string_view t) {
  // YAML 1.1 booleans; a superset of 1.2's, so that such values are named as
  // booleans in errors whichever version the author had in mind.
  static constexpr std::array<std::string_view, 22> kWords = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (t == w) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an integer in the forms that YAML 1.1 and 1.2 read alike. Returns
// false when t is not such an integer; *overflow is set when it is one but
// its magnitude does not fit in 64 bits.
bool ReadInt(std::string_view t, bool* negative, uint64_t* magnitude, bool* overflow) {
  *negative = false;
  *magnitude = 0;
  *overflow = false;
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    for (char c : t.substr(2)) {
      int v = HexValue(c);
      if (v < 0) return false;
      if (*magnitude > (UINT64_MAX >> 4)) *overflow = true;
      *magnitude = (*magnitude << 4) | static_cast<uint64_t>(v);
    }
    return true;
  }
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    *negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  if (t[0] == '0' && t.size() > 1) return false;  // octal in 1.1, decimal in 1.2
  for (char c : t) {
    if (!IsDigit(c)) return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (*magnitude > (UINT64_MAX - d) / 10) *overflow = true;
    *magnitude = *magnitude * 10 + d;
  }
  return true;
}

bool IsFloatText(std::string_view t) {
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  size_t i = 0;
  size_t digits = 0;
  bool point = false;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    point = true;
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  bool exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == start) return false;
  }
  return i == t.size() && (point || exponent);
}

std::string ShortTag(const std::string& tag, const std::string& text) {
  if (tag == "?") return ResolvePlain(text);
  if (tag == "!" || tag.empty()) return "!!str";
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

// Copies yaml-cpp's graph into plain nodes. Aliases share their target in
// yaml-cpp but become copies here, so a small document of nested aliases
// could expand without bound: the copy stops at kMaxNodes. An alias inside
// its own anchored node ("&a [*a]") makes the graph a cycle, and the copy
// recurses once per level, so the depth is bounded too, well below what the
// stack of a thread holds.
class Converter {
 public:
  static constexpr size_t kMaxNodes = 10000;
  static constexpr int kMaxDepth = 100;

  bool exhausted() const { return count_ > kMaxNodes || too_deep_; }
  bool too_deep() const { return too_deep_; }

  Node Convert(const YAML::Node& in, int depth = 1) {
    Node out;
    if (depth > kMaxDepth) {
      too_deep_ = true;
      return out;
    }
    if (++count_ > kMaxNodes) return out;
    out.line = in.Mark().line + 1;
    switch (in.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        break;
      case YAML::NodeType::Scalar:
        out.text = in.Scalar();
        out.tag = ShortTag(in.Tag(), out.text);
        out.kind = out.tag == "!!null" && IsNullText(out.text) ? Node::Kind::kNull : Node::Kind::kScalar;
        break;
      case YAML::NodeType::Sequence:
        out.kind = Node::Kind::kSequence;
        out.tag = "!!seq";
        for (const YAML::Node& item : in) {
          out.items.push_back(Convert(item, depth + 1));
          if (exhausted()) break;
        }
        break;
      case YAML::NodeType::Map:
        out.kind = Node::Kind::kMapping;
        out.tag = "!!map";
        // yaml-cpp keeps repeated keys as separate pairs, in file order.
        for (const auto& pair : in) {
          Node key = Convert(pair.first, depth + 1);
          out.entries.push_back(MapEntry{std::move(key), Convert(pair.second, depth + 1)});
          if (exhausted()) break;
        }
        break;
    }
    return out;
  }

 private:
  size_t count_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<Node> Parse(std::string_view text) {
  try {
    Converter converter;
    Node root = converter.Convert(YAML::Load(std::string(text)));
    if (converter.too_deep()) {
      return Errorf("yaml: document too deep: more than %d levels of nesting after alias expansion",
                    Converter::kMaxDepth);
    }
    if (converter.exhausted()) {
      return Errorf("yaml: document too large: more than %d nodes after alias expansion", Converter::kMaxNodes);
    }
    return root;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error{"yaml: " + e.msg};
    return Error{Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    return Error{std::string("yaml: ") + e.what()};
  }
}

std::string ResolvePlain(std::string_view text) {
  bool negative;
  uint64_t magnitude;
  bool overflow;
  if (IsNullText(text)) return "!!null";
  if (IsBoolText(text)) return "!!bool";
  if (ReadInt(text, &negative, &magnitude, &overflow)) return "!!int";
  if (IsFloatText(text)) return "!!float";
  return "!!str";
}

std::optional<uint64_t> AsUnsigned(const Node& node) {
  if (node.kind != Node::Kind::kScalar || node.tag != "!!int") return std::nullopt;
  bool negative;
  uint64_t magnitude;
  bool overflow;
  if (!ReadInt(node.text, &negative, &magnitude, &overflow) || overflow) return std::nullopt;
  if (negative && magnitude != 0) return std::nullopt;
  return magnitude;
}

std::string TypeError(const Node& node, std::string_view target_type) {
  std::string value;
  if (node.kind == Node::Kind::kScalar || node.kind == Node::Kind::kNull) {
    std::string_view text = node.text;
    if (text.size() > 10) {
      size_t cut = 7;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep whole characters
      value = " `" + std::string(text.substr(0, cut)) + "...`";
    } else {
      value = " `" + std::string(text) + "`";
    }
  }
  return Sprintf("line %d: cannot unmarshal %s%s into %s", node.line, node.tag, value, target_type);
}

Error UnmarshalErrors(const std::vector<std::string>& errors) {
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& e : errors) message += "\n  " + e;
  return Error{std::move(message)};
}

}  // namespace zorvik::yaml

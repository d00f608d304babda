/*
 * Turns the text of a JWS, compact or JSON, into a JsonWebSignature without checking its
 * signatures. ParseSigned strips white space and picks the form by the first character. Both forms
 * decode protected headers through ReadProtectedHeader; the JSON form also merges in an
 * unprotected header. Faults in "crit" are recorded as flags in JwsHeader, and VerifyWithKey later
 * acts on them. Parsing stops at the first fault, so the order of the steps decides which error a
 * caller sees.
 */
#include "platform/jose/jws.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "platform/jose/jose_internal.h"

namespace zorvik::jose {

// ---------------------------------------------------------------------------
// JWS

namespace {

// A header object's typed members, with presence, so that protected and
// unprotected headers can be merged and checked for overlap.
struct HeaderFields {
  // Holds the names of untyped members too, so that MergeHeaders finds an overlap in a member this
  // code does not otherwise read.
  std::vector<std::string> names;
  JwsHeader h;
  bool has_crit = false;
  bool has_b64 = false;
};

Result<HeaderFields> ReadHeader(const json::Value& v) {
  if (!v.is_object()) return Error{"jose: JWS header must be a JSON object"};
  const json::Object& obj = v.as_object();
  if (auto st = CheckUnique(obj, "JWS header"); !st) return st.error();
  HeaderFields out;
  // The cap limits the reservation alone; a header with more than 16 members still has all its
  // names recorded.
  out.names.reserve(std::min<size_t>(obj.size(), 16));
  for (const auto& [name, value] : obj) {
    out.names.push_back(name);
    if (name == "alg" || name == "kid" || name == "nonce") {
      auto s = StringMember(value, name);
      if (!s) return s.error();
      (name == "alg" ? out.h.alg : name == "kid" ? out.h.kid : out.h.nonce) = std::move(*s);
    } else if (name == "jwk") {
      auto key = ParseJwkValue(value);
      if (!key) return Errorf("jose: invalid embedded jwk: %v", key.error());
      if (key->is_private()) return Error{"jose: invalid embedded jwk, must be a public key"};
      out.h.jwk = std::move(*key);
    } else if (name == "x5c") {
      auto chain = ParseCertificateChain(value, nullptr);
      if (!chain) return chain.error();
      out.h.x5c = std::move(*chain);
    } else if (name == "crit") {
      // Judged when a signature is checked, not here; null lists nothing.
      if (value.is_null()) continue;
      // The name was recorded above, so a null "crit" still counts in the overlap check, but it
      // leaves has_crit false and so does not trip the rule against an unprotected "crit".
      auto crit = StringListMember(value, "crit");
      if (crit) {
        out.h.crit = std::move(*crit);
      } else {
        out.h.crit_malformed = true;
      }
      out.has_crit = true;
    } else if (name == "b64") {
      // Only the boolean false switches the payload encoding.
      if (value.is_bool()) out.h.b64 = value.as_bool();
      // Set whatever the value's type, so that MergeHeaders refuses an unprotected "b64" even when
      // it is true or not a boolean.
      out.has_b64 = true;
    }
  }
  return out;
}

Result<HeaderFields> ReadProtectedHeader(std::string_view b64) {
  auto raw = Base64UrlDecode(b64);
  if (!raw) return Errorf("jose: invalid protected header encoding: %v", raw.error());
  auto doc = ParseJson(*raw, Surrogates::kReplace);
  if (!doc) return doc.error();
  return ReadHeader(*doc);
}

// Merges the unprotected header into the protected one (RFC 7515 section 7.2.1:
// their member names must be disjoint).
Result<JwsHeader> MergeHeaders(HeaderFields prot, const HeaderFields* unprot) {
  if (!unprot) return std::move(prot.h);
  for (const std::string& n : unprot->names) {
    if (std::find(prot.names.begin(), prot.names.end(), n) != prot.names.end()) {
      return Errorf("jose: member %q in both protected and unprotected header", n);
    }
  }
  // Runs after the overlap check, so a "b64" in both headers is reported as an overlap.
  if (unprot->has_b64) return Error{"jose: \"b64\" must be in the protected header"};
  JwsHeader h = std::move(prot.h);
  const JwsHeader& u = unprot->h;
  // Copying goes by the names present, since an absent member has a default in `u` that would wipe
  // the protected value. With "alg" protected and "kid" unprotected, the list is just "kid", and
  // "alg" stays as it was.
  for (const std::string& n : unprot->names) {
    if (n == "alg") h.alg = u.alg;
    if (n == "kid") h.kid = u.kid;
    if (n == "nonce") h.nonce = u.nonce;
    if (n == "jwk") h.jwk = u.jwk;
    if (n == "x5c") h.x5c = u.x5c;
  }
  // The unprotected list itself is not copied: the flag alone makes VerifyWithKey refuse the
  // signature, whatever the list names.
  h.crit_unprotected = unprot->has_crit;
  h.crit_malformed = h.crit_malformed || u.crit_malformed;
  return h;
}

// Called per byte of every token: a lambda, so that the scan inlines.
constexpr auto IsSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };

}  // namespace

// A friend of JsonWebSignature, whose private fields have no setters; both functions build a local
// object and return it once complete.
class JwsParser {
 public:
  static Result<JsonWebSignature> Compact(std::string_view in) {
    // For "a.b.c", d1 is 1, d2 is 3 and the search from 4 finds nothing, so the split stands.
    // Empty segments pass here and are left to the decoding steps below.
    size_t d1 = in.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : in.find('.', d1 + 1);
    if (d2 == std::string_view::npos || in.find('.', d2 + 1) != std::string_view::npos) {
      return Error{"jose: compact JWS format must have three parts"};
    }
    JsonWebSignature jws;
    JwsSignature sig;
    // Kept exactly as sent, because the signature covers this text; encoding the parsed header
    // again could give other bytes.
    sig.protected_text = std::string(in.substr(0, d1));
    auto hdr = ReadProtectedHeader(sig.protected_text);
    if (!hdr) return hdr.error();
    sig.header = std::move(hdr->h);
    jws.payload_text_ = std::string(in.substr(d1 + 1, d2 - d1 - 1));
    // The compact payload segment is base64url whatever "b64" says; "b64"
    // false only signs the decoded bytes in place of the segment. Such a
    // token with an undecodable segment still parses, so that the caller's
    // own reading of the segment judges it, but verifies with no key.
    auto payload = Base64UrlDecode(jws.payload_text_);
    if (payload) {
      jws.payload_ = std::move(*payload);
    } else if (sig.header.b64) {
      return Errorf("jose: invalid payload encoding: %v", payload.error());
    } else {
      // payload_ stays empty here, and this flag is what tells it apart from a payload that is
      // really empty.
      jws.payload_decoded_ = false;
    }
    auto raw_sig = Base64UrlDecode(in.substr(d2 + 1));
    if (!raw_sig) return Errorf("jose: invalid signature encoding: %v", raw_sig.error());
    sig.signature = std::move(*raw_sig);
    jws.signatures_.push_back(std::move(sig));
    return jws;
  }

  // The flattened and general forms both become a list of RawSig, so that one loop below decodes
  // and merges them alike.
  static Result<JsonWebSignature> Json(std::string_view in) {
    auto doc = ParseJson(in, Surrogates::kReplace);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error{"jose: JWS JSON serialization must be an object"};
    const json::Object& obj = doc->as_object();
    if (auto st = CheckUnique(obj, "JWS"); !st) return st.error();
    const json::Value* el = Member(obj, "payload");
    if (!el) return Error{"jose: JWS JSON serialization without payload"};
    auto payload_text = StringMember(*el, "payload");
    if (!payload_text) return payload_text.error();
    JsonWebSignature jws;
    jws.payload_text_ = std::move(*payload_text);

    // Every signature's members first, then the protected headers: the order
    // in which faults are found and reported.
    struct RawSig {
      // Optional, so that an absent member differs from an empty text: the first leaves a default
      // header, the second still goes through ReadProtectedHeader.
      std::optional<std::string> protected_text;
      std::optional<HeaderFields> unprotected;
      std::string signature_text;
    };
    std::vector<RawSig> raws;
    // Takes either an entry of "signatures" or, in the flattened form, the top-level object
    // itself.
    auto read_sig = [](const json::Object& o, RawSig* r) -> Status {
      if (const json::Value* e = Member(o, "protected")) {
        auto s = StringMember(*e, "protected");
        if (!s) return s.error();
        r->protected_text = std::move(*s);
      }
      if (const json::Value* e = Member(o, "header")) {
        auto h = ReadHeader(*e);
        if (!h) return h.error();
        r->unprotected = std::move(*h);
      }
      const json::Value* e = Member(o, "signature");
      if (!e) return Error{"jose: JWS signature without \"signature\""};
      auto s = StringMember(*e, "signature");
      if (!s) return s.error();
      r->signature_text = std::move(*s);
      return OkStatus();
    };
    // An empty array is accepted and gives a JWS without signatures; VerifyWithKey then refuses
    // any index.
    if ((el = Member(obj, "signatures"))) {
      if (Member(obj, "signature") || Member(obj, "protected") || Member(obj, "header")) {
        return Error{"jose: JWS mixes flattened and general JSON serialization"};
      }
      if (!el->is_array()) return Error{"jose: member \"signatures\" must be an array"};
      for (const json::Value& s : el->as_array()) {
        if (!s.is_object()) return Error{"jose: JWS signature must be an object"};
        const json::Object& so = s.as_object();
        if (auto st = CheckUnique(so, "JWS signature"); !st) return st.error();
        RawSig r;
        if (auto st = read_sig(so, &r); !st) return st.error();
        raws.push_back(std::move(r));
      }
    } else {
      RawSig r;
      if (auto st = read_sig(obj, &r); !st) return st.error();
      raws.push_back(std::move(r));
    }

    std::optional<bool> b64;
    for (RawSig& r : raws) {
      HeaderFields prot;
      JwsSignature sig;
      if (r.protected_text) {
        auto h = ReadProtectedHeader(*r.protected_text);
        if (!h) return h.error();
        prot = std::move(*h);
        sig.protected_text = std::move(*r.protected_text);
      }
      auto merged = MergeHeaders(std::move(prot), r.unprotected ? &*r.unprotected : nullptr);
      if (!merged) return merged.error();
      sig.header = std::move(*merged);
      // There is one payload for all signatures, so it can have one reading only. Comparing with
      // the previous value is enough: true, true, false fails at the third.
      if (b64 && *b64 != sig.header.b64) return Error{"jose: signatures disagree on \"b64\""};
      b64 = sig.header.b64;
      auto raw_sig = Base64UrlDecode(r.signature_text);
      if (!raw_sig) return Errorf("jose: invalid signature encoding: %v", raw_sig.error());
      sig.signature = std::move(*raw_sig);
      jws.signatures_.push_back(std::move(sig));
    }
    // Decoded last, as its encoding depends on the headers. Without signatures `b64` is unset and
    // the payload is read as base64url.
    if (b64.value_or(true)) {
      auto payload = Base64UrlDecode(jws.payload_text_);
      if (!payload) return Errorf("jose: invalid payload encoding: %v", payload.error());
      jws.payload_ = std::move(*payload);
    } else {
      jws.payload_ = jws.payload_text_;
    }
    return jws;
  }
};

Result<JsonWebSignature> ParseSigned(std::string_view input) {
  // Declared outside the block because `input` is pointed at it and must stay valid through the
  // parse.
  std::string stripped;
  // Text without white space is parsed in place; otherwise the copy drops white space everywhere,
  // inside JSON strings as well.
  if (std::any_of(input.begin(), input.end(), IsSpace)) {
    stripped.reserve(input.size());
    for (char c : input) {
      if (!IsSpace(c)) stripped += c;
    }
    input = stripped;
  }
  // Empty input goes to Compact, which fails it for not having three parts.
  if (!input.empty() && input.front() == '{') return JwsParser::Json(input);
  return JwsParser::Compact(input);
}

}  // namespace zorvik::jose

#include "validation/validator.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
#include "platform/json/fast.h"
#include "platform/json/members.h"
#include "platform/log/log.h"
#include "validation/claims.h"

namespace zorvik::validation {

namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;
constexpr int64_t kDefaultToleranceMinutes = 5;
// The one provider whose tokens may name the issuer without the scheme.
constexpr std::string_view kGoogleIssuerURL = "https://accounts.google.com";
constexpr std::string_view kGoogleIssuerHost = "accounts.google.com";

const VerifierSettings& EmptySettings() {
  static const VerifierSettings s;
  return s;
}

int64_t NowNanos(const VerifierSettings& s) {
  auto now = (s.Now ? *s.Now : sys::Clock::System()).Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

std::string FormatNanos(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return FormatTime(sec, rem);
}

// The zero time, which a token without "exp" carries as its expiry.
constexpr std::string_view kZeroTime = "0001-01-01 00:00:00 +0000 UTC";

std::string FormatExpiry(const std::optional<int64_t>& exp) { return exp ? FormatTime(*exp) : std::string(kZeroTime); }

Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into claim %q of type %s", json::KindName(v), field, want);
}

// The claims the verifier reads: exact names, null counts as absent.
json::MemberReader ClaimReader(const json::Value& payload) { return json::MemberReader::Strict(payload, TypeError); }

// Seconds since the epoch: an integer literal when it fits, otherwise the
// number's value with its fraction dropped. Values beyond the int64 range
// saturate at its ends, so that a far future stays in the future.
Status ReadTime(const json::MemberReader& claims, std::string_view name, std::optional<int64_t>* out) {
  const json::Value* v = claims.Find(name);
  if (!v) return OkStatus();
  if (!v->is_number()) return claims.WrongType(*v, name, "number");
  const std::string& lit = v->number_literal();
  int64_t i = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
  if (ec == std::errc() && end == lit.data() + lit.size()) {
    *out = i;
    return OkStatus();
  }
  double d = v->as_double();
  if (d >= 9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::max();
  } else if (std::isnan(d) || d < -9223372036854775808.0) {
    *out = std::numeric_limits<int64_t>::min();
  } else {
    *out = static_cast<int64_t>(d);
  }
  return OkStatus();
}

// The members that checks 3 and 4 read; only these may refuse a number
// beyond the double range there.
constexpr std::string_view kReadClaims[] = {"iss", "sub", "nonce",        "at_hash",        "aud",
                                            "exp", "iat", "_claim_names", "_claim_sources", "nbf"};

// Parses the payload for check 3. A number beyond the double range fails
// only inside a member that is read; elsewhere it is kept, and *out_of_range
// is set so that the claim mapping, which reads every claim, refuses it.
Result<json::Value> ParsePayload(std::string_view payload, bool* out_of_range) {
  auto strict = json::Parse(payload);
  if (strict) return strict;
  auto kept = json::Parse(payload, {.out_of_range_as_infinity = true});
  if (!kept || !kept->is_object()) return strict.error();
  for (const auto& [name, member] : kept->as_object()) {
    if (std::find(std::begin(kReadClaims), std::end(kReadClaims), name) == std::end(kReadClaims)) continue;
    if (const json::Value* n = json::FirstOutOfRange(member)) return json::NumberOutOfRange(n->number_literal());
  }
  *out_of_range = true;
  return kept;
}

// Check 3: the payload's typed members.
Status DecodeClaims(const json::Value& payload, IDToken* t) {
  if (!payload.is_object())
    return Errorf("json: cannot unmarshal %s into the claim set of type object", json::KindName(payload));
  const json::MemberReader claims = ClaimReader(payload);
  if (auto st = claims.ReadText("iss", &t->Issuer); !st) return st;
  if (auto st = claims.ReadText("sub", &t->Subject); !st) return st;
  if (auto st = claims.ReadText("nonce", &t->Nonce); !st) return st;
  if (auto st = claims.ReadText("at_hash", &t->AccessTokenHash); !st) return st;
  if (const json::Value* aud = claims.Find("aud")) {
    if (aud->is_string()) {
      t->Audience.push_back(aud->as_string());
    } else if (aud->is_array()) {
      for (const json::Value& a : aud->as_array()) {
        if (!a.is_string()) return TypeError(a, "aud", "string");
        t->Audience.push_back(a.as_string());
      }
    } else {
      return TypeError(*aud, "aud", "string or array of strings");
    }
  }
  if (auto st = ReadTime(claims, "exp", &t->Expiry); !st) return st;
  if (auto st = ReadTime(claims, "iat", &t->IssuedAt); !st) return st;
  std::optional<int64_t> nbf;
  if (auto st = ReadTime(claims, "nbf", &nbf); !st) return st;
  return OkStatus();
}

// Check 4: every distributed claim names an existing source.
Status ResolveDistributedClaims(const json::Value& payload, IDToken* t) {
  const json::Value* names = json::StrictMember(payload, "_claim_names");
  const json::Value* sources = json::StrictMember(payload, "_claim_sources");
  if (names && !names->is_object()) return TypeError(*names, "_claim_names", "object");
  if (sources && !sources->is_object()) return TypeError(*sources, "_claim_sources", "object");
  if (names) {
    for (const auto& [claim, src] : names->as_object()) {
      if (!src.is_null() && !src.is_string()) return TypeError(src, "_claim_names", "string");
    }
  }
  if (sources) {
    for (const auto& [name, src] : sources->as_object()) {
      if (src.is_null()) continue;
      if (!src.is_object()) return TypeError(src, "_claim_sources", "object");
      for (std::string_view member : {"endpoint", "access_token"}) {
        const json::Value* m = json::StrictMember(src, member);
        if (m && !m->is_string()) return TypeError(*m, member, "string");
      }
    }
  }
  if (!names) return OkStatus();
  for (const auto& [claim, src] : names->as_object()) {
    std::string_view source = src.is_string() ? std::string_view(src.as_string()) : std::string_view();
    if (source.empty()) return Error{"oidc: failed to obtain source from claim name"};
    const json::Value* s = sources ? sources->Find(source) : nullptr;
    if (!s) return Error{"oidc: source does not exist"};
    DistributedClaimSource d;
    if (const json::Value* e = s->Find("endpoint"); e && e->is_string()) d.Endpoint = e->as_string();
    if (const json::Value* a = s->Find("access_token"); a && a->is_string()) d.AccessToken = a->as_string();
    t->DistributedClaims[claim] = std::move(d);
  }
  return OkStatus();
}

// Checks 3 and 4 with the fast parser, for claim sets of the common shape: a
// false answer (any value of another type, distributed claims, a document the
// fast parser refuses) sends the token down the general path, which reaches
// the same outcome and words every error.
bool FastDecodeClaims(std::string_view payload, IDToken* t, std::optional<int64_t>* nbf) {
  json::FastDocument& doc = ThreadClaimsDocument();
  if (!doc.Parse(payload)) return false;
  const json::FastValue root = doc.root();
  if (!root.is_object()) return false;
  // One pass over the members; a repeated claim takes its last value.
  json::FastValue iss, sub, nonce, at_hash, aud, exp, iat, nbf_value, distributed;
  root.ForEachMember([&](std::string_view name, json::FastValue v) {
    if (name == "iss") {
      iss = v;
    } else if (name == "sub") {
      sub = v;
    } else if (name == "aud") {
      aud = v;
    } else if (name == "exp") {
      exp = v;
    } else if (name == "iat") {
      iat = v;
    } else if (name == "nbf") {
      nbf_value = v;
    } else if (name == "nonce") {
      nonce = v;
    } else if (name == "at_hash") {
      at_hash = v;
    } else if ((name == "_claim_names" || name == "_claim_sources") && !v.is_null()) {
      distributed = v;
    }
    return true;
  });
  // Distributed claims are rare: any that is not null goes the general way.
  if (distributed.present()) return false;
  auto text = [](const json::FastValue& v, std::string* out) {
    if (!v.present() || v.is_null()) return true;
    if (!v.is_string()) return false;
    out->assign(v.string());
    return true;
  };
  auto time = [](const json::FastValue& v, std::optional<int64_t>* out) {
    if (!v.present() || v.is_null()) return true;
    int64_t seconds = 0;
    if (!v.TruncatedInt64(&seconds)) return false;
    *out = seconds;
    return true;
  };
  if (!text(iss, &t->Issuer) || !text(sub, &t->Subject) || !text(nonce, &t->Nonce) ||
      !text(at_hash, &t->AccessTokenHash)) {
    return false;
  }
  if (aud.is_string()) {
    t->Audience.emplace_back(aud.string());
  } else if (aud.is_array()) {
    bool all_texts = aud.ForEachItem([t](json::FastValue a) {
      if (!a.is_string()) return false;
      t->Audience.emplace_back(a.string());
      return true;
    });
    if (!all_texts) return false;
  } else if (aud.present() && !aud.is_null()) {
    return false;
  }
  if (!time(exp, &t->Expiry) || !time(iat, &t->IssuedAt) || !time(nbf_value, nbf)) return false;
  return true;
}

// The white space the JWS parser removes.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

Error Malformed(const Error& inner) { return Errorf("oidc: malformed jwt: %v", inner); }

}  // namespace

std::string FormatTime(int64_t unix_seconds, int64_t nanoseconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  int64_t extra_years = 0;
  if (!localtime_r(&t, &tm)) {
    // Beyond the C library's years: the Gregorian calendar repeats every 400
    // years, so convert the same moment of a cycle near 2000 and add the
    // cycles' years back.
    constexpr int64_t kCycleSeconds = 146097LL * 86400;
    constexpr int64_t kCycleBase = 946684800;  // 2000-01-01 00:00:00 UTC
    __int128 rel = static_cast<__int128>(unix_seconds) - kCycleBase;
    __int128 cycles = rel / kCycleSeconds;
    if (rel % kCycleSeconds < 0) --cycles;
    t = static_cast<time_t>(unix_seconds - cycles * kCycleSeconds);
    if (!localtime_r(&t, &tm)) return Sprintf("%d", unix_seconds);
    extra_years = static_cast<int64_t>(cycles) * 400;
  }
  char buf[96];
  snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", tm.tm_year + int64_t{1900} + extra_years,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanoseconds != 0) {
    snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(nanoseconds));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, " %c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  out += buf;
  out += ' ';
  out += (tm.tm_zone && *tm.tm_zone) ? std::string(tm.tm_zone) : std::string(buf + 1);
  return out;
}

// ---------------------------------------------------------------------------
// OIDCKeySet

OIDCKeySet::OIDCKeySet(std::shared_ptr<const jose::JsonWebKeySet> keys) : keys_(std::move(keys)) {}
OIDCKeySet::OIDCKeySet(jose::JsonWebKeySet keys)
    : keys_(std::make_shared<const jose::JsonWebKeySet>(std::move(keys))) {}

const std::vector<jose::JsonWebKey>& OIDCKeySet::Keys() const {
  static const std::vector<jose::JsonWebKey> kNone;
  return keys_ ? keys_->keys : kNone;
}

Result<std::string_view> OIDCKeySet::VerifyParsed(const jose::JsonWebSignature& jws) const {
  if (jws.signatures().size() == 1) {
    // The keys the token names come first: with a provider that keeps its
    // retired keys published, the signing key is rarely the first one. Any
    // key that verifies yields the same payload, so the order changes only
    // the cost.
    const std::string& kid = jws.signatures()[0].header.kid;
    const std::vector<jose::JsonWebKey>& keys = Keys();
    if (!kid.empty()) {
      for (const jose::JsonWebKey& key : keys) {
        if (key.kid() != kid) continue;
        auto payload = jose::VerifyWithKey(jws, 0, key);
        if (payload) return *payload;
      }
    }
    for (const jose::JsonWebKey& key : keys) {
      if (!kid.empty() && key.kid() == kid) continue;
      auto payload = jose::VerifyWithKey(jws, 0, key);
      if (payload) return *payload;
    }
  }
  return Error{std::string(FailedJWTVerifyErrorMessage)};
}

Result<std::string> OIDCKeySet::VerifySignature(const Context& /*ctx*/, std::string_view token) const {
  auto jws = jose::ParseSigned(token);
  if (!jws) return jws.error();
  auto payload = VerifyParsed(*jws);
  if (!payload) return payload.error();
  return std::string(*payload);
}

std::vector<jose::JsonWebKey> OIDCKeySet::Key(std::string_view kid) const {
  std::vector<jose::JsonWebKey> out;
  for (const jose::JsonWebKey& key : Keys()) {
    if (key.kid() == kid) out.push_back(key);
  }
  return out;
}

// ---------------------------------------------------------------------------
// IDToken

Status IDToken::Claims(json::Object* target) const {
  if (RawClaims.empty()) return Error{"oidc: claims not set"};
  if (out_of_range_) {
    // A claim the verifier ignored holds a number no claim value can take.
    auto strict = json::Parse(RawClaims);
    if (!strict) return strict.error();
  }
  if (!decoded_.is_object()) {
    // Not made by the verifier (which only yields object payloads).
    auto v = json::Parse(RawClaims);
    if (!v) return v.error();
    if (!v->is_object()) return Errorf("json: cannot unmarshal %s into a map", json::KindName(*v));
    *target = v->as_object();
    return OkStatus();
  }
  *target = decoded_.as_object();
  return OkStatus();
}

// ---------------------------------------------------------------------------
// IDTokenVerifier

IDTokenVerifier::IDTokenVerifier(std::string issuer, std::shared_ptr<const VerifierSettings> settings,
                                 std::shared_ptr<const OIDCKeySet> key_set)
    : issuer_(std::move(issuer)), settings_(std::move(settings)), key_set_(std::move(key_set)) {}

// ---------------------------------------------------------------------------
// PreparedIDToken

PreparedIDToken::PreparedIDToken(std::string_view raw) {
  // 1. The JWS itself.
  auto jws = jose::ParseSigned(raw);
  if (!jws) {
    status_ = Malformed(jws.error());
    return;
  }
  jws_ = std::move(*jws);

  // 2. The payload segment of the text as given. When the token is plain
  // compact text the JWS parser has already decoded that very segment.
  bool plain_compact = !raw.empty() && raw.front() != '{' && std::none_of(raw.begin(), raw.end(), IsSpace) &&
                       jws_->signatures().size() == 1 && jws_->payload_decoded();
  if (!plain_compact) {
    size_t d1 = raw.find('.');
    if (d1 == std::string_view::npos) {
      status_ = Malformed(Errorf("oidc: malformed jwt, expected 3 parts got %d", 1));
      return;
    }
    size_t d2 = raw.find('.', d1 + 1);
    std::string_view seg = raw.substr(d1 + 1, d2 == std::string_view::npos ? std::string_view::npos : d2 - d1 - 1);
    std::string clean;
    for (char c : seg) {
      if (c != '\r' && c != '\n') clean += c;  // the base64 decoder skips line breaks
    }
    auto decoded = Base64UrlDecode(clean);
    if (!decoded) {
      status_ = Malformed(Errorf("oidc: malformed jwt payload: %v", decoded.error()));
      return;
    }
    payload_copy_ = std::move(*decoded);
    own_payload_ = true;
  }
  const std::string_view body = payload();

  // 3 and 4. Typed claims, then distributed claims (named, not fetched).
  token_ = std::make_shared<IDToken>();
  if (FastDecodeClaims(body, token_.get(), &nbf_)) return;
  token_ = std::make_shared<IDToken>();
  nbf_.reset();
  bool out_of_range = false;
  auto decoded = ParsePayload(body, &out_of_range);
  if (!decoded) {
    status_ = Errorf("oidc: failed to unmarshal claims: %v", decoded.error());
    return;
  }
  if (auto st = DecodeClaims(*decoded, token_.get()); !st) {
    status_ = Errorf("oidc: failed to unmarshal claims: %v", st.error());
    return;
  }
  if (auto st = ResolveDistributedClaims(*decoded, token_.get()); !st) {
    if (st.error().message.rfind("json:", 0) == 0) {
      status_ = Errorf("oidc: failed to unmarshal claims: %v", st.error());
    } else {
      status_ = st.error();
    }
    return;
  }
  (void)ReadTime(ClaimReader(*decoded), "nbf", &nbf_);
  token_->decoded_ = std::move(*decoded);
  token_->out_of_range_ = out_of_range;
}

std::string_view PreparedIDToken::kid() const {
  if (!jws_ || jws_->signatures().size() != 1) return {};
  return jws_->signatures()[0].header.kid;
}

std::string_view PreparedIDToken::payload() const {
  if (own_payload_) return payload_copy_;
  return jws_ ? std::string_view(jws_->payload()) : std::string_view();
}

Result<std::shared_ptr<IDToken>, Refusal> IDTokenVerifier::Verify(const Context& /*ctx*/,
                                                                  const PreparedIDToken& prepared) const {
  const VerifierSettings& cfg = settings_ ? *settings_ : EmptySettings();

  // 1 to 4, the same for every validator: the token itself is malformed.
  if (!prepared.status_) return Refusal(RefusalReason::kMalformed, prepared.status_.error());
  const jose::JsonWebSignature& jws = *prepared.jws_;
  const std::shared_ptr<IDToken>& token = prepared.token_;
  const std::string_view payload = prepared.payload();

  // 5. Issuer.
  if (!cfg.SkipIssuerCheck && token->Issuer != issuer_ &&
      !(issuer_ == kGoogleIssuerURL && token->Issuer == kGoogleIssuerHost)) {
    return Refusal(RefusalReason::kIssuer,
                   Errorf("oidc: id token issued by a different provider, expected %q got %q", issuer_, token->Issuer));
  }

  // 6. Audience.
  if (!cfg.SkipClientIDCheck && !cfg.ClientIDs.empty()) {
    const auto& aud = token->Audience;
    const bool named = std::any_of(cfg.ClientIDs.begin(), cfg.ClientIDs.end(), [&aud](const std::string& id) {
      return std::find(aud.begin(), aud.end(), id) != aud.end();
    });
    if (!named) {
      // One accepted audience reads exactly as a single client ID does.
      if (cfg.ClientIDs.size() == 1) {
        return Refusal(RefusalReason::kAudience, Errorf("oidc: expected audience %q got %q", cfg.ClientIDs[0], aud));
      }
      return Refusal(RefusalReason::kAudience, Errorf("oidc: expected audience %q got %q", cfg.ClientIDs, aud));
    }
  } else if (!cfg.SkipClientIDCheck) {
    if (cfg.ClientID.empty()) {
      return Refusal(RefusalReason::kAudience,
                     Error{"oidc: invalid configuration, clientID must be provided or SkipClientIDCheck must be set"});
    }
    if (std::find(token->Audience.begin(), token->Audience.end(), cfg.ClientID) == token->Audience.end()) {
      return Refusal(RefusalReason::kAudience,
                     Errorf("oidc: expected audience %q got %q", cfg.ClientID, token->Audience));
    }
  }

  // 7. Expiry and not-before, unless the caller applies its own rule.
  if (!cfg.SkipExpiryCheck) {
    int64_t now = NowNanos(cfg);
    __int128 exp_ns = token->Expiry ? static_cast<__int128>(*token->Expiry) * 1'000'000'000 : 0;
    if (!token->Expiry || exp_ns < now) {
      return Refusal(RefusalReason::kExpired,
                     Errorf("oidc: token is expired (Token Expiry: %v)", FormatExpiry(token->Expiry)));
    }
    const std::optional<int64_t>& nbf = prepared.nbf_;
    if (nbf && static_cast<__int128>(now) + kNanosPerMinute < static_cast<__int128>(*nbf) * 1'000'000'000) {
      return Refusal(RefusalReason::kExpired, Errorf("oidc: current time %v before the nbf (not before) time: %v",
                                                     FormatNanos(now), FormatTime(*nbf)));
    }
  }

  // 8. Exactly one signature.
  const auto& sigs = jws.signatures();
  if (sigs.empty()) return Refusal(RefusalReason::kSignature, Error{"oidc: id token not signed"});
  if (sigs.size() > 1) {
    return Refusal(RefusalReason::kSignature, Error{"oidc: multiple signatures on id token not supported"});
  }

  // 9. Accepted algorithms, before any key is touched.
  static const std::vector<std::string> kDefaultAlgs = {"RS256"};
  const std::vector<std::string>& algs = cfg.SupportedSigningAlgs.empty() ? kDefaultAlgs : cfg.SupportedSigningAlgs;
  const std::string& alg = sigs[0].header.alg;
  if (std::find(algs.begin(), algs.end(), alg) == algs.end()) {
    return Refusal(RefusalReason::kAlgorithm,
                   Errorf("oidc: id token signed with unsupported algorithm, expected %q got %q", algs, alg));
  }

  // 10. Signature.
  static const OIDCKeySet kNoKeys;
  const OIDCKeySet& keys = key_set_ ? *key_set_ : kNoKeys;
  auto verified = keys.VerifyParsed(jws);
  if (!verified) return Refusal(RefusalReason::kSignature, Errorf("failed to verify signature: %v", verified.error()));

  // 11. The verified payload is the one whose claims were checked.
  if (*verified != payload) {
    return Refusal(RefusalReason::kSignature,
                   Error{"oidc: internal error, payload parsed did not match previous payload"});
  }

  // Only the first validator that accepts a prepared token gets here.
  token->SigAlgorithm = alg;
  if (token->RawClaims.empty()) token->RawClaims = std::string(payload);
  return token;
}

// ---------------------------------------------------------------------------
// OIDCValidator

OIDCValidator::OIDCValidator()
    : idTokenTolerance(kDefaultToleranceMinutes * kNanosPerMinute),
      ClaimMappings(std::make_shared<const oidc::ClaimMappings>()) {}

std::shared_ptr<OIDCValidator> NewOIDCValidator() { return std::make_shared<OIDCValidator>(); }

void OIDCValidator::rebuild() { oidcVerifier = std::make_shared<const IDTokenVerifier>(oidcUrl, oidcConfig, keySet); }

void OIDCValidator::UpdateOIDCConfig(VerifierSettings settings) {
  UpdateOIDCConfig(std::make_shared<const VerifierSettings>(std::move(settings)));
}

void OIDCValidator::UpdateOIDCConfig(std::shared_ptr<const VerifierSettings> settings) {
  oidcConfig = std::move(settings);
  rebuild();
}

void OIDCValidator::UpdateIssuerURL(std::string_view issuer_url) {
  oidcUrl = std::string(issuer_url);
  rebuild();
}

void OIDCValidator::UpdateKeySet(std::shared_ptr<const OIDCKeySet> key_set) {
  keySet = std::move(key_set);
  rebuild();
}

void OIDCValidator::UpdateIDTokenToleranceMinutes(int64_t minutes) {
  if (minutes > MaximumIDToleranceMinutes || minutes < std::numeric_limits<int64_t>::min() / kNanosPerMinute) {
    LOG_ERROR("Ignoring invalid ID token tolerance: %v", minutes);
    return;
  }
  idTokenTolerance = minutes * kNanosPerMinute;
}

void OIDCValidator::SetClaimMappings(std::shared_ptr<const oidc::ClaimMappings> mappings) {
  ClaimMappings = std::move(mappings);
}

const std::string& OIDCValidator::GetClientID() const { return (oidcConfig ? *oidcConfig : EmptySettings()).ClientID; }
int64_t OIDCValidator::GetIDTokenToleranceMinutes() const { return idTokenTolerance / kNanosPerMinute; }
bool OIDCValidator::IsSkipExpiryCheck() const { return oidcConfig && oidcConfig->SkipExpiryCheck; }
bool OIDCValidator::IsSkipClientIDCheck() const { return oidcConfig && oidcConfig->SkipClientIDCheck; }

bool OIDCValidator::HasKeyID(std::string_view kid) const {
  if (!keySet) return false;
  for (const jose::JsonWebKey& key : keySet->Keys()) {
    if (key.kid() == kid) return true;
  }
  return false;
}

Result<std::shared_ptr<IDToken>, Refusal> OIDCValidator::validateJWT(const Context& ctx,
                                                                     const PreparedIDToken& prepared) const {
  if (!oidcVerifier) return Refusal(RefusalReason::kIssuer, Error{"oidc: validator is not configured"});
  auto token = oidcVerifier->Verify(ctx, prepared);
  if (!token) return token.error();
  const VerifierSettings& cfg = oidcConfig ? *oidcConfig : EmptySettings();
  // Exact arithmetic: the cutoff may lie before 1970 or after 2262.
  __int128 cutoff = static_cast<__int128>(NowNanos(cfg)) - idTokenTolerance;
  const auto& exp = (*token)->Expiry;
  if (!exp || static_cast<__int128>(*exp) * 1'000'000'000 < cutoff) {
    double minutes = static_cast<double>(idTokenTolerance) / static_cast<double>(kNanosPerMinute);
    return Refusal(RefusalReason::kExpired,
                   Errorf("oidc-validator: stale ID token (expired at %v, before tolerance-cutoff of %v minutes ago)",
                          FormatExpiry(exp), minutes));
  }
  return token;
}

Result<AuthenticatedUser, Refusal> OIDCValidatorIf::ValidateCompositeJWT(const Context& ctx,
                                                                         std::string_view token) const {
  return ValidatePrepared(ctx, token, PreparedIDToken(token.substr(0, token.find(':'))));
}

Result<AuthenticatedUser, Refusal> OIDCValidator::ValidatePrepared(const Context& ctx, std::string_view /*token*/,
                                                                   const PreparedIDToken& prepared) const {
  auto verified = validateJWT(ctx, prepared);
  if (!verified) {
    // The verifier's texts quote the token's own values (issuer, algorithm, ...).
    LOG_ERROR("Invalid ID token: %+v", Untrusted(verified.error()));
    return verified.error();
  }
  AuthenticatedUser user;
  // A claim set with a number beyond the double range goes the general way,
  // which refuses it.
  if (!(*verified)->has_out_of_range_claim() && MapClaimsFast((*verified)->RawClaims, ClaimMappings.get(), &user)) {
    user.RawToken = std::move(*verified);
    return user;
  }
  auto mapped = ParseClaims(std::shared_ptr<const TokenWithClaimsIf>(std::move(*verified)), ClaimMappings.get());
  if (!mapped) {
    LOG_ERROR("Unable to extract claims from id token: %+v", Untrusted(mapped.error()));
    return Refusal(RefusalReason::kClaims, mapped.error());
  }
  return std::move(*mapped);
}

}  // namespace zorvik::validation

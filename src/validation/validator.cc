#include "validation/validator.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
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

Status IDToken::Claims(json::Document* target) const {
  if (RawClaims.empty()) return Error{"oidc: claims not set"};
  if (Status st = target->Parse(RawClaims); !st) return st;
  if (!target->root().is_object()) {
    // Not made by the verifier, which only yields object payloads.
    return Errorf("json: cannot unmarshal %s into a map", json::KindName(target->root()));
  }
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
  if (Status st = DecodeClaims(body, token_.get(), &nbf_); !st) status_ = st.error();
}

std::string_view PreparedIDToken::kid() const {
  if (!jws_ || jws_->signatures().size() != 1) return {};
  return jws_->signatures()[0].header.kid;
}

std::string_view PreparedIDToken::issuer() const {
  if (!status_ || !token_) return {};
  return token_->Issuer;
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
  auto mapped = ParseClaims(std::shared_ptr<const TokenWithClaimsIf>(std::move(*verified)), ClaimMappings.get());
  if (!mapped) {
    LOG_ERROR("Unable to extract claims from id token: %+v", Untrusted(mapped.error()));
    return Refusal(RefusalReason::kClaims, mapped.error());
  }
  return std::move(*mapped);
}

}  // namespace zorvik::validation

#include "validation/id_token_verifier.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/time_format.h"
#include "validation/claims.h"

namespace zorvik::validation {

namespace {

// The one provider whose tokens may name the issuer without the scheme.
constexpr std::string_view kGoogleIssuerURL = "https://accounts.google.com";
constexpr std::string_view kGoogleIssuerHost = "accounts.google.com";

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

// The white space the JWS parser removes.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

Error Malformed(const Error& inner) { return Errorf("oidc: malformed jwt: %v", inner); }

}  // namespace

const VerifierSettings& EmptySettings() {
  static const VerifierSettings s;
  return s;
}

int64_t NowNanos(const sys::Clock& clock) {
  auto now = clock.Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

std::string FormatExpiry(const std::optional<int64_t>& exp) { return exp ? FormatTime(*exp) : std::string(kZeroTime); }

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
                                 std::shared_ptr<const OIDCKeySet> key_set, const sys::Clock& clock)
    : issuer_(std::move(issuer)), settings_(std::move(settings)), key_set_(std::move(key_set)), clock_(&clock) {}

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
    int64_t now = NowNanos(*clock_);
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

}  // namespace zorvik::validation

/*
 * Turns the bytes of a configuration file into an OIDCValidatorConfig and applies it to the
 * managed validator. Decoding finishes before the first setter is called, so a file that fails
 * halfway changes nothing. Applying then replaces the settings, issuer and key set even where the
 * file leaves them out, whereas a missing tolerance keeps the one in force.
 */
#include "validation/config.h"

#include <charconv>

#include "base/format.h"
#include "platform/json/members.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace zorvik::validation {

namespace {

// Also handed to the MemberReader as its error maker, so text members and those checked by hand
// here are refused in the same words.
Error WrongType(const json::Value& v, std::string_view member, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into member %q of type %s", json::KindName(v), member, want);
}

}  // namespace

Result<OIDCValidatorConfig> ValidationConfigWatcher::loadConfig(std::string_view configBytes) {
  auto doc = json::Parse(configBytes);
  if (!doc) return doc.error();
  OIDCValidatorConfig cfg;
  if (!doc->is_null()) {
    if (!doc->is_object()) {
      return Errorf("json: cannot unmarshal %s into a validator configuration object", json::KindName(*doc));
    }
    const json::MemberReader members = json::MemberReader::Lenient(*doc, WrongType);
    if (auto st = members.ReadText("issuer_url", &cfg.IssuerURL); !st) return st.error();
    if (auto st = members.ReadText("client_id", &cfg.ClientID); !st) return st.error();
    if (const json::Value* ks = members.Find("keyset")) {
      if (!ks->is_object()) return WrongType(*ks, "keyset", "object");
      // Written back with its members as the file had them, so that the
      // strict key-set reader sees repeated members too.
      std::string text;
      json::AppendValue(&text, *ks);
      auto set = jose::ParseJsonWebKeySet(text);
      if (!set) return set.error();
      cfg.KeySet = std::move(*set);
    }
    if (const json::Value* tol = members.Find("id_token_tolerance_minutes")) {
      if (!tol->is_number()) return WrongType(*tol, "id_token_tolerance_minutes", "int64");
      const std::string& lit = tol->number_literal();
      int64_t minutes = 0;
      // from_chars stops at the first character that is no part of an integer, so 2.5 and 1e1 both
      // leave a rest and are refused by the end check. 9223372036854775808 is read to its end but
      // sets ec, being one above the int64 maximum.
      auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), minutes);
      if (ec != std::errc() || end != lit.data() + lit.size()) {
        return Errorf("json: cannot unmarshal number %s into member %q of type int64", lit,
                      "id_token_tolerance_minutes");
      }
      cfg.IDTokenToleranceMinutes = minutes;
    }
  }
  if (!cfg.IssuerURL.empty()) {
    // A provider's issuer comes from its discovery document.
    LOG_INFO("Config loaded for issuer='%s', clientID='%s'", Untrusted(cfg.IssuerURL), cfg.ClientID);
  }
  return cfg;
}

Status ValidationConfigWatcher::UpdateValidatorConfig(std::string_view configBytes) {
  auto cfg = loadConfig(configBytes);
  if (!cfg) return cfg.error();
  OIDCValidator& v = *ManagedValidator;
  VerifierSettings settings;
  settings.ClientID = cfg->ClientID;
  // An empty client ID has to switch the audience check off, because the verifier refuses tokens
  // when the check is on and no client ID is set.
  settings.SkipClientIDCheck = cfg->ClientID.empty();
  settings.SkipExpiryCheck = true;  // the validator applies its own rule with a tolerance
  settings.SkipIssuerCheck = false;
  v.UpdateOIDCConfig(std::move(settings));
  v.UpdateIssuerURL(cfg->IssuerURL);
  // A file without "keyset" installs an empty set, not a null one, and so drops the earlier keys.
  v.UpdateKeySet(std::make_shared<const OIDCKeySet>(std::move(cfg->KeySet)));
  if (cfg->IDTokenToleranceMinutes) v.UpdateIDTokenToleranceMinutes(*cfg->IDTokenToleranceMinutes);
  return OkStatus();
}

}  // namespace zorvik::validation

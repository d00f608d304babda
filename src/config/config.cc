/*
 * Turns the bytes of a YAML configuration into a typed record and renders such a record as
 * indented JSON. InitConfig parses the text into a node tree, has a Decoder walk it into a fresh
 * ZorvikServiceConfig, and returns the record only if the walk noted no error. The Decoder's
 * nested calls share one error list, so a bad value is recorded and the walk goes on. A good
 * record is then logged through ConfigAsJSON, whose JSONWriter keeps the depth and comma state
 * between calls.
 */
#include "config/config.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace zorvik::config {
namespace {

using yaml::MapEntry;
using yaml::Node;

// Fills records from YAML mappings by the lower-cased field names, collecting
// every value of the wrong kind so that one error can name them all.
class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  // Applies the keys in document order, so a repeated key is assigned again and the later value
  // wins. The match is exact, and a key that fits no branch is skipped without an error.
  void Service(const Node& n, ZorvikServiceConfig* c) {
    for (const MapEntry& e : Entries(n)) {
      const std::string& key = e.key.text;
      if (key == "endpoint") {
        Text(e.value, &c->Endpoint);
      } else if (key == "port") {
        Port(e.value, &c->Port);
      } else if (key == "certpath") {
        Text(e.value, &c->CertPath);
      } else if (key == "keypath") {
        Text(e.value, &c->KeyPath);
      } else if (key == "configfolderpath") {
        Text(e.value, &c->ConfigFolderPath);
      } else if (key == "altconfigfolderpath") {
        Text(e.value, &c->AltConfigFolderPath);
      } else if (key == "oidchostconfig") {
        // Section has to run first: it creates the object that get() hands to Host, and after a
        // false there may be no object at all.
        if (Section(e.value, &c->OIDCHostConfig, "oidc.OIDCHostConfig")) Host(e.value, c->OIDCHostConfig.get());
      } else if (key == "altoidchostconfig") {
        if (Section(e.value, &c->AltOIDCHostConfig, "oidc.OIDCHostConfig")) Host(e.value, c->AltOIDCHostConfig.get());
      } else if (key == "tuskenoconfig") {
        if (Section(e.value, &c->TuskenoConfig, "config.TuskenoConfig")) Tuskeno(e.value, c->TuskenoConfig.get());
      }
    }
  }

  // The top level: a mapping, or a null for the all-empty configuration.
  void Document(const Node& n, ZorvikServiceConfig* c) {
    if (n.is_null()) return;
    if (!n.is_mapping()) {
      errors_.push_back(yaml::TypeError(n, "config.ZorvikServiceConfig"));
      return;
    }
    Service(n, c);
  }

 private:
  // Entries whose key is a scalar; other keys can match no field.
  static std::vector<std::reference_wrapper<const MapEntry>> Entries(const Node& n) {
    // Holds references into n.entries, not copies, so the node must outlive the returned vector.
    std::vector<std::reference_wrapper<const MapEntry>> out;
    for (const MapEntry& e : n.entries) {
      if (e.key.is_scalar()) out.push_back(std::cref(e));
    }
    return out;
  }

  void Host(const Node& n, oidc::OIDCHostConfig* h) {
    for (const MapEntry& e : Entries(n)) {
      const std::string& key = e.key.text;
      if (key == "issuer") {
        Text(e.value, &h->Issuer);
      } else if (key == "oidcdiscoveryendpoint") {
        Text(e.value, &h->OIDCDiscoveryEndpoint);
      } else if (key == "tls") {
        if (Section(e.value, &h->TLS, "oidc.TLSConfig")) {
          for (const MapEntry& t : Entries(e.value)) {
            if (t.key.text == "certificateauthoritydata") Text(t.value, &h->TLS->CertificateAuthorityData);
          }
        }
      } else if (key == "claims") {
        if (Section(e.value, &h->Claims, "oidc.ClaimMappings")) {
          for (const MapEntry& m : Entries(e.value)) {
            if (m.key.text == "username") {
              Text(m.value, &h->Claims->Username);
            } else if (m.key.text == "domain") {
              Text(m.value, &h->Claims->Domain);
            } else if (m.key.text == "groupnames") {
              Text(m.value, &h->Claims->GroupNames);
            }
          }
        }
      }
    }
  }

  void Tuskeno(const Node& n, TuskenoConfig* t) {
    for (const MapEntry& e : Entries(n)) {
      if (e.key.text == "webhookname") {
        Text(e.value, &t->WebhookName);
      } else if (e.key.text == "webhookurl") {
        Text(e.value, &t->WebhookUrl);
      }
    }
  }

  // Any scalar is taken as written; a null clears the field.
  void Text(const Node& n, std::string* out) {
    if (n.is_null()) {
      out->clear();
    } else if (n.is_scalar()) {
      *out = n.text;
    } else {
      // A mapping or sequence leaves the old text in place; the recorded error is what makes the
      // load fail.
      errors_.push_back(yaml::TypeError(n, "string"));
    }
  }

  void Port(const Node& n, uint32_t* out) {
    if (n.is_null()) {
      *out = 0;
      return;
    }
    std::optional<uint64_t> v = yaml::AsUnsigned(n);
    // AsUnsigned may give no number, and one that it gives may still exceed 32 bits. So 4294967295
    // is stored, while 4294967296 becomes an error instead of wrapping to 0. No TCP limit applies
    // here: 70000 passes.
    if (v && *v <= UINT32_MAX) {
      *out = static_cast<uint32_t>(*v);
    } else {
      errors_.push_back(yaml::TypeError(n, "uint32"));
    }
  }

  // A null leaves the section absent (dropping an earlier occurrence); a
  // mapping creates the section once, and later occurrences merge into it.
  // Returns true when the mapping's keys are to be applied.
  template <typename T>
  bool Section(const Node& n, std::shared_ptr<T>* out, const char* type_name) {
    if (n.is_null()) {
      out->reset();
      return false;
    }
    if (!n.is_mapping()) {
      errors_.push_back(yaml::TypeError(n, type_name));
      return false;
    }
    // Creating the object only when it is absent is what makes repeated sections merge: fields
    // that the second occurrence does not name keep the values from the first.
    if (!*out) *out = std::make_shared<T>();
    return true;
  }

  std::vector<std::string> errors_;
};

// Writes objects member by member in the indented layout: the first line
// bare, each later line starting with the prefix and one indent per level.
class JSONWriter {
 public:
  JSONWriter(std::string prefix, std::string indent) : prefix_(std::move(prefix)), indent_(std::move(indent)) {}

  void Open() {
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  // The depth drops before the new line, so that the brace lines up with the line that opened the
  // object.
  void Close() {
    --depth_;
    NewLine();
    out_ += '}';
    first_ = false;
  }
  // Writes the comma that is due after the previous member, so no caller has to know which member
  // is last. A value must follow before the next Name.
  void Name(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    NewLine();
    json::AppendQuoted(&out_, name);
    out_ += ": ";
  }
  void Text(std::string_view name, std::string_view value) {
    Name(name);
    json::AppendQuoted(&out_, value);
  }
  void Number(std::string_view name, uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  void Null(std::string_view name) {
    Name(name);
    out_ += "null";
  }
  std::string Take() { return std::move(out_); }

 private:
  // With a prefix and an indent of two spaces each, a member at depth 1 starts after four spaces
  // and the closing brace at depth 0 after two.
  void NewLine() {
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < depth_; ++i) out_ += indent_;
  }

  std::string prefix_;
  std::string indent_;
  std::string out_;
  int depth_ = 0;
  // One flag serves all levels without a stack: Open sets it for the new object, and Close clears
  // it because the enclosing object then has at least one member, the one just closed.
  bool first_ = true;
};

// A missing host is written as null rather than left out, so the echo tells an absent section from
// an empty one.
void WriteHost(JSONWriter& w, std::string_view name, const oidc::OIDCHostConfig* h) {
  if (!h) return w.Null(name);
  w.Name(name);
  w.Open();
  w.Text("Issuer", h->Issuer);
  w.Text("OIDCDiscoveryEndpoint", h->OIDCDiscoveryEndpoint);
  if (h->TLS) {
    w.Name("TLS");
    w.Open();
    w.Text("CertificateAuthorityData", h->TLS->CertificateAuthorityData);
    w.Close();
  } else {
    w.Null("TLS");
  }
  if (h->Claims) {
    w.Name("Claims");
    w.Open();
    w.Text("Username", h->Claims->Username);
    w.Text("Domain", h->Claims->Domain);
    w.Text("GroupNames", h->Claims->GroupNames);
    w.Close();
  } else {
    w.Null("Claims");
  }
  w.Close();
}

void logConfigAsJSON(const ZorvikServiceConfig& config) {
  LOG_INFO("Starting service with configuration: %s", ConfigAsJSON(config));
}

}  // namespace

std::string ConfigAsJSON(const ZorvikServiceConfig& c) {
  JSONWriter w("  ", "  ");
  w.Open();
  w.Text("Endpoint", c.Endpoint);
  w.Number("Port", c.Port);
  w.Text("CertPath", c.CertPath);
  w.Text("KeyPath", c.KeyPath);
  w.Text("ConfigFolderPath", c.ConfigFolderPath);
  w.Text("AltConfigFolderPath", c.AltConfigFolderPath);
  WriteHost(w, "OIDCHostConfig", c.OIDCHostConfig.get());
  WriteHost(w, "AltOIDCHostConfig", c.AltOIDCHostConfig.get());
  if (c.TuskenoConfig) {
    w.Name("TuskenoConfig");
    w.Open();
    w.Text("WebhookName", c.TuskenoConfig->WebhookName);
    w.Text("WebhookUrl", c.TuskenoConfig->WebhookUrl);
    w.Close();
  } else {
    w.Null("TuskenoConfig");
  }
  w.Close();
  return w.Take();
}

Result<std::shared_ptr<const ZorvikServiceConfig>> InitConfig(std::string_view bytes) {
  Result<yaml::Node> doc = yaml::Parse(bytes);
  if (!doc) return doc.error();
  auto config = std::make_shared<ZorvikServiceConfig>();
  Decoder decoder;
  decoder.Document(*doc, config.get());
  // Checked after the whole walk, so a partly filled record is dropped here and does not reach the
  // log.
  if (!decoder.errors().empty()) return yaml::UnmarshalErrors(decoder.errors());
  logConfigAsJSON(*config);
  // The const covers the record's own fields, not the objects behind its shared_ptr members.
  return std::shared_ptr<const ZorvikServiceConfig>(std::move(config));
}

}  // namespace zorvik::config

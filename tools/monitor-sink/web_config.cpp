/*
 * Reads the YAML web configuration and checks passwords against the users it lists. LoadWebConfig
 * reads the file and gives ParseWebConfig the text with the directory that relative paths start
 * from; ForEachPair then walks each mapping and hands its pairs to a function that stores known
 * keys and refuses the rest. Settings are stored as they are met and checked against each other
 * once their mapping is done, so keys may come in any order. The first failure ends the parse with
 * a status saying where it lies. PasswordMatches works later, on the finished configuration.
 */
#include "web_config.h"

#include <crypt.h>
#include <yaml.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace monitor::sink {
namespace {

// Copies the bytes by length, so the result may contain NULs and outlives the document. The node
// must be a scalar; callers test that first.
std::string Scalar(yaml_node_t* node) {
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                     node->data.scalar.length);
}

// Calls `each(key, value node)` for every pair of a mapping node; fails on
// another kind of node or a key that is not a scalar.
template <typename Each>
absl::Status ForEachPair(yaml_document_t* doc, yaml_node_t* node,
                         const std::string& where, Each each) {
  // The node can be null, as yaml_document_get_node returns null for an id it does not have.
  if (node == nullptr || node->type != YAML_MAPPING_NODE) {
    return absl::InvalidArgumentError(where + " is not a mapping");
  }
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
       pair < node->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(doc, pair->key);
    yaml_node_t* value = yaml_document_get_node(doc, pair->value);
    if (key == nullptr || key->type != YAML_SCALAR_NODE) {
      return absl::InvalidArgumentError(where + " has a key that is not text");
    }
    // Stops at the first failure, with earlier pairs already applied. A key given twice is passed
    // on twice, so for a plain setting the later value replaces the earlier one.
    if (absl::Status s = each(Scalar(key), value); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Text(yaml_node_t* value, const std::string& what) {
  // A key with nothing after it still has a scalar node, so it comes back as an empty string and
  // not as an error.
  if (value == nullptr || value->type != YAML_SCALAR_NODE) {
    return absl::InvalidArgumentError(what + " is not text");
  }
  return Scalar(value);
}

std::string Resolve(const std::string& path, const std::string& dir) {
  // An empty path has to stay empty, because ParseTls takes an empty name to mean that no file was
  // given. With dir "/etc/sink", "tls/cert.pem" becomes "/etc/sink/tls/cert.pem", while
  // "/srv/cert.pem" is kept.
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

bool IsBcrypt(const std::string& hash) {
  // Looks at the scheme prefix only. The cost, salt and digest behind it are first interpreted by
  // crypt_r at a login.
  return absl::StartsWith(hash, "$2a$") || absl::StartsWith(hash, "$2b$") ||
         absl::StartsWith(hash, "$2y$");
}

// A sequence of text values.
absl::StatusOr<std::vector<std::string>> TextList(yaml_document_t* doc,
                                                  yaml_node_t* value,
                                                  const std::string& what) {
  if (value == nullptr || value->type != YAML_SEQUENCE_NODE) {
    return absl::InvalidArgumentError(what + " is not a list");
  }
  std::vector<std::string> list;
  // Items are node ids, not nodes, hence the lookup. An empty list is valid and, for the settings
  // read with it, means the same to ConfigureServerTls as leaving the key out.
  for (yaml_node_item_t* item = value->data.sequence.items.start;
       item < value->data.sequence.items.top; ++item) {
    absl::StatusOr<std::string> text =
        Text(yaml_document_get_node(doc, *item), what + " entry");
    if (!text.ok()) return text.status();
    list.push_back(*std::move(text));
  }
  return list;
}

absl::StatusOr<bool> Bool(yaml_node_t* value, const std::string& what) {
  absl::StatusOr<std::string> text = Text(value, what);
  bool b = false;
  // Text is tested first, since reading the value of a failed StatusOr is fatal. SimpleAtob
  // ignores case and also takes yes, no, 1 and 0, but not "on" or "off".
  if (!text.ok() || !absl::SimpleAtob(*text, &b)) {
    return absl::InvalidArgumentError(what + " is not true or false");
  }
  return b;
}

// One row of a table used both ways: ParseTls looks up the value by name, NameOf the name by
// value. A new ClientAuth value needs a row here to be configurable.
struct ClientAuthName {
  const char* name;
  ClientAuth value;
};
constexpr ClientAuthName kClientAuthNames[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

std::string NameOf(ClientAuth auth) {
  for (const ClientAuthName& n : kClientAuthNames) {
    if (n.value == auth) return n.name;
  }
  return "?";
}

// TLS10 and TLS11 are refused: the project's floor is TLS 1.2 (the agent's
// own connections too), and this system's OpenSSL would need its security
// level lowered for everything to offer them at all.
absl::StatusOr<TlsVersion> Version(yaml_node_t* value,
                                   const std::string& what) {
  absl::StatusOr<std::string> text = Text(value, what);
  if (!text.ok()) return text.status();
  // Compared exactly, so "tls12" is refused.
  if (*text == "TLS12") return TlsVersion::kTls12;
  if (*text == "TLS13") return TlsVersion::kTls13;
  if (*text == "TLS10" || *text == "TLS11") {
    return absl::InvalidArgumentError(
        what + " " + *text +
        " is below TLS 1.2, which the sink does not serve");
  }
  return absl::InvalidArgumentError(what +
                                    " is not one of TLS12, TLS13: " + *text);
}

absl::Status ParseTls(yaml_document_t* doc, yaml_node_t* node,
                      const std::string& dir, TlsServerConfig& tls) {
  const std::string where = "tls_server_config";
  bool others = false;  // a setting besides the two files
  absl::Status status = ForEachPair(
      doc, node, where,
      [&](const std::string& name, yaml_node_t* v) -> absl::Status {
        const std::string what = where + "." + name;
        if (name == "cert_file" || name == "key_file" ||
            name == "client_ca_file") {
          // An empty value is stored as an empty path, the same as not naming the file.
          absl::StatusOr<std::string> path = Text(v, what);
          if (!path.ok()) return path.status();
          (name == "cert_file"  ? tls.cert_file
           : name == "key_file" ? tls.key_file
                                : tls.client_ca_file) = Resolve(*path, dir);
          // Only cert_file and key_file leave the flag alone; a CA file without a server
          // certificate is caught by the check after the loop.
          others |= name == "client_ca_file";
          return absl::OkStatus();
        }
        others = true;
        if (name == "client_auth_type") {
          absl::StatusOr<std::string> text = Text(v, what);
          if (!text.ok()) return text.status();
          for (const ClientAuthName& n : kClientAuthNames) {
            if (*text == n.name) {
              tls.client_auth = n.value;
              return absl::OkStatus();
            }
          }
          return absl::InvalidArgumentError(what +
                                            " is not a known type: " + *text);
        }
        if (name == "min_version" || name == "max_version") {
          absl::StatusOr<TlsVersion> version = Version(v, what);
          if (!version.ok()) return version.status();
          (name == "min_version" ? tls.min_version : tls.max_version) =
              *version;
          return absl::OkStatus();
        }
        if (name == "client_allowed_sans" || name == "cipher_suites" ||
            name == "curve_preferences") {
          absl::StatusOr<std::vector<std::string>> list =
              TextList(doc, v, what);
          if (!list.ok()) return list.status();
          (name == "client_allowed_sans" ? tls.client_allowed_sans
           : name == "cipher_suites"     ? tls.cipher_suites
                                         : tls.curve_preferences) =
              *std::move(list);
          return absl::OkStatus();
        }
        if (name == "prefer_server_cipher_suites") {
          absl::StatusOr<bool> b = Bool(v, what);
          if (!b.ok()) return b.status();
          tls.prefer_server_cipher_suites = *b;
          return absl::OkStatus();
        }
        return absl::InvalidArgumentError(what + " is not supported");
      });
  // The checks below compare settings with each other, so they have to wait until all pairs are
  // stored.
  if (!status.ok()) return status;
  // Refuses one file without the other, and other settings without the pair: a section holding
  // only min_version fails, while an empty mapping passes.
  if (tls.cert_file.empty() != tls.key_file.empty() ||
      (tls.cert_file.empty() && others)) {
    return absl::InvalidArgumentError(
        "tls_server_config needs both cert_file and key_file");
  }
  const bool verifies =
      tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
      tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  // Without a CA there would be nothing to verify a client's chain against, so the mistake is
  // reported at load time and not as failed handshakes.
  if (verifies && tls.client_ca_file.empty()) {
    return absl::InvalidArgumentError("tls_server_config.client_auth_type " +
                                      NameOf(tls.client_auth) +
                                      " needs client_ca_file");
  }
  // The other types accept a CA file. Even RequestClientCert, which checks nothing, makes use of
  // it, as its names are sent to the client.
  if (!tls.client_ca_file.empty() &&
      tls.client_auth == ClientAuth::kNoClientCert) {
    return absl::InvalidArgumentError(
        "tls_server_config.client_ca_file is given, but client_auth_type "
        "NoClientCert asks for no client certificate");
  }
  // Names are only worth checking on a certificate checked against the CA,
  // and there must be one to check.
  if (!tls.client_allowed_sans.empty() &&
      tls.client_auth != ClientAuth::kRequireAndVerifyClientCert) {
    return absl::InvalidArgumentError(
        "tls_server_config.client_allowed_sans needs client_auth_type "
        "RequireAndVerifyClientCert");
  }
  // Equal versions are allowed and pin the server to that one. The comparison relies on the enum
  // values rising with the version.
  if (tls.min_version > tls.max_version) {
    return absl::InvalidArgumentError(
        "tls_server_config.min_version is above max_version");
  }
  return absl::OkStatus();
}

absl::Status ParseHttp(yaml_document_t* doc, yaml_node_t* node) {
  return ForEachPair(
      doc, node, "http_server_config",
      [&](const std::string& name, yaml_node_t* v) -> absl::Status {
        if (name == "http2") {
          absl::StatusOr<bool> b = Bool(v, "http_server_config.http2");
          if (!b.ok()) return b.status();
          // An explicit false is accepted and changes nothing, as it asks for what the sink does
          // anyway.
          if (*b) {
            return absl::InvalidArgumentError(
                "http_server_config.http2: true is not supported (the sink "
                "serves HTTP/1.1 only)");
          }
          return absl::OkStatus();
        }
        return absl::InvalidArgumentError("http_server_config." + name +
                                          " is not supported");
      });
}

}  // namespace

absl::StatusOr<WebConfig> ParseWebConfig(std::string_view text,
                                         const std::string& dir) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    return absl::ResourceExhaustedError("cannot start the YAML parser");
  }
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(text.data()),
      text.size());
  yaml_document_t document;
  const bool loaded = yaml_parser_load(&parser, &document);
  const std::string problem = parser.problem != nullptr ? parser.problem : "";
  const size_t line = parser.problem_mark.line + 1;
  yaml_parser_delete(&parser);
  if (!loaded) {
    return absl::InvalidArgumentError(
        absl::StrCat("line ", line, ": ", problem));
  }
  // Declared only after a successful load, when there is a document to free. From here on each
  // return path releases it, and the configuration holds copies of its text.
  struct Free {
    yaml_document_t* document;
    ~Free() { yaml_document_delete(document); }
  } free_document{&document};
  yaml_document_t* doc = &document;
  WebConfig config;
  yaml_node_t* root = yaml_document_get_root_node(doc);
  if (root == nullptr) return config;  // an empty file: plain, no login
  absl::Status status = ForEachPair(
      doc, root, "the file",
      [&](const std::string& key, yaml_node_t* value) -> absl::Status {
        if (key == "tls_server_config") {
          return ParseTls(doc, value, dir, config.tls_server);
        }
        if (key == "http_server_config") return ParseHttp(doc, value);
        if (key == "basic_auth_users") {
          // The value must be a mapping, so the key with nothing after it is refused. An empty
          // mapping is accepted and lists no users, which the endpoint treats as no login
          // required.
          return ForEachPair(
              doc, value, key,
              [&](const std::string& user, yaml_node_t* v) -> absl::Status {
                absl::StatusOr<std::string> hash =
                    Text(v, "the hash of " + user);
                if (!hash.ok()) return hash.status();
                // Refused at load, so that a plain-text password put here by mistake shows up at
                // once. The message names the user but does not repeat the value.
                if (!IsBcrypt(*hash)) {
                  return absl::InvalidArgumentError("the password of " + user +
                                                    " is not a bcrypt hash");
                }
                // A user listed twice keeps the later hash.
                config.users[user] = *hash;
                return absl::OkStatus();
              });
        }
        return absl::InvalidArgumentError(key + " is not supported");
      });
  if (!status.ok()) return status;
  return config;
}

absl::StatusOr<WebConfig> LoadWebConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return absl::NotFoundError("cannot open " + path);
  std::stringstream text;
  // An empty file copies nothing and yields an empty text, which parses to the default
  // configuration.
  text << file.rdbuf();
  const size_t slash = path.rfind('/');
  // Paths inside the file are relative to the file's own directory: "conf/web.yml" gives "conf",
  // and a bare "web.yml" gives ".".
  absl::StatusOr<WebConfig> config = ParseWebConfig(
      text.str(), slash == std::string::npos ? "." : path.substr(0, slash));
  if (!config.ok()) {
    // Keeps the status code and puts the path in front, as ParseWebConfig knows only the text.
    return absl::Status(config.status().code(),
                        path + ": " + std::string(config.status().message()));
  }
  return config;
}

bool PasswordMatches(const WebConfig& config, const std::string& user,
                     const std::string& password) {
  // Needed before begin() is dereferenced below, which an empty map does not allow.
  if (config.users.empty()) return false;
  const auto found = config.users.find(user);
  // An unknown user is hashed against a listed one's settings (its cost and
  // salt), and refused whatever comes out.
  const std::string& hash = found != config.users.end()
                                ? found->second
                                : config.users.begin()->second;
  // Local and zeroed: crypt_r expects cleared data on first use, and a buffer per call lets both
  // serving threads check logins at once. result points into it.
  crypt_data data{};
  // The stored hash doubles as the setting: crypt_r takes the scheme, cost and salt from its
  // front, so the right password reproduces the whole string. Failure is reported as null or as a
  // string starting with '*'.
  const char* result = crypt_r(password.c_str(), hash.c_str(), &data);
  if (result == nullptr || result[0] == '*') return false;
  // Compared whole, whatever differs first.
  const std::string computed(result);
  if (computed.size() != hash.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < hash.size(); ++i) {
    // Gathers differing bits without leaving the loop: equal bytes add 0, while 'a' and 'b' (0x61
    // and 0x62) add 3, and a bit once set stays set.
    differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  }
  // The second condition is essential: an unknown user who gives the password of the first listed
  // one also reaches differ == 0.
  return differ == 0 && found != config.users.end();
}

}  // namespace monitor::sink

/*
 * Turns a YAML file into a WebConfig and checks a login against the hashes it holds. Loading reads
 * the file whole and hands its text to the parser, which walks the document's mappings through one
 * shared helper and fills the config from its callbacks. The first error stops the walk and comes
 * back as a status, so a caller gets either a complete config or none. The login check needs only
 * the finished config and keeps no state between calls.
 */
#include "web_config.h"

#include <crypt.h>
#include <yaml.h>

#include <fstream>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace monitor::sink {
namespace {

// The node must already be known to be a scalar, since `data` is a union. The explicit length
// keeps text that contains a NUL byte whole.
std::string Scalar(yaml_node_t* node) {
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                     node->data.scalar.length);
}

// Calls `each(key, value node)` for every pair of a mapping node; fails on
// another kind of node or a key that is not a scalar.
template <typename Each>
absl::Status ForEachPair(yaml_document_t* doc, yaml_node_t* node,
                         const std::string& where, Each each) {
  if (node == nullptr || node->type != YAML_MAPPING_NODE) {
    return absl::InvalidArgumentError(where + " is not a mapping");
  }
  // `top` is one past the last pair. Pairs come in file order and a repeated key is visited each
  // time; `value` may be null, which the callbacks leave to Text or a nested ForEachPair to
  // refuse.
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
       pair < node->data.mapping.pairs.top; ++pair) {
    yaml_node_t* key = yaml_document_get_node(doc, pair->key);
    yaml_node_t* value = yaml_document_get_node(doc, pair->value);
    if (key == nullptr || key->type != YAML_SCALAR_NODE) {
      return absl::InvalidArgumentError(where + " has a key that is not text");
    }
    if (absl::Status s = each(Scalar(key), value); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> Text(yaml_node_t* value, const std::string& what) {
  if (value == nullptr || value->type != YAML_SCALAR_NODE) {
    return absl::InvalidArgumentError(what + " is not text");
  }
  return Scalar(value);
}

// With dir "/etc/sink", "server.pem" becomes "/etc/sink/server.pem", while "/srv/a.pem" stays as
// it is. An empty path stays empty, so it still counts as not set in the checks on WebConfig.
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// Looks at the prefix alone; cost, salt and the rest are left to crypt_r in PasswordMatches.
bool IsBcrypt(const std::string& hash) {
  return absl::StartsWith(hash, "$2a$") || absl::StartsWith(hash, "$2b$") ||
         absl::StartsWith(hash, "$2y$");
}

}  // namespace

absl::StatusOr<WebConfig> ParseWebConfig(std::string_view text,
                                         const std::string& dir) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    return absl::ResourceExhaustedError("cannot start the YAML parser");
  }
  // The parser keeps a pointer to the text rather than a copy, so `text` must stay alive until the
  // load below is done.
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_document_t document;
  const bool loaded = yaml_parser_load(&parser, &document);
  const std::string problem = parser.problem != nullptr ? parser.problem : "";
  const size_t line = parser.problem_mark.line + 1;
  yaml_parser_delete(&parser);
  if (!loaded) {
    return absl::InvalidArgumentError(
        absl::StrCat("line ", line, ": ", problem));
  }
  // Declared only after a successful load, because a failed one leaves no document to free. From
  // here each return releases the nodes; the config holds its own string copies and outlives them.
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
          return ForEachPair(
              doc, value, key,
              [&](const std::string& name, yaml_node_t* v) -> absl::Status {
                if (name != "cert_file" && name != "key_file") {
                  return absl::InvalidArgumentError(
                      "tls_server_config." + name + " is not supported");
                }
                absl::StatusOr<std::string> path = Text(v, name);
                if (!path.ok()) return path.status();
                (name == "cert_file" ? config.cert_file : config.key_file) =
                    Resolve(*path, dir);
                return absl::OkStatus();
              });
        }
        if (key == "basic_auth_users") {
          return ForEachPair(
              doc, value, key,
              [&](const std::string& user, yaml_node_t* v) -> absl::Status {
                absl::StatusOr<std::string> hash = Text(v, "the hash of " + user);
                if (!hash.ok()) return hash.status();
                if (!IsBcrypt(*hash)) {
                  return absl::InvalidArgumentError(
                      "the password of " + user + " is not a bcrypt hash");
                }
                // A user listed twice ends up with the later hash.
                config.users[user] = *hash;
                return absl::OkStatus();
              });
        }
        return absl::InvalidArgumentError(key + " is not supported");
      });
  if (!status.ok()) return status;
  // True when exactly one is empty: a cert_file without a key_file gives false != true and is
  // refused, while both or neither pass.
  if (config.cert_file.empty() != config.key_file.empty()) {
    return absl::InvalidArgumentError(
        "tls_server_config needs both cert_file and key_file");
  }
  return config;
}

absl::StatusOr<WebConfig> LoadWebConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return absl::NotFoundError("cannot open " + path);
  std::stringstream text;
  text << file.rdbuf();
  // "conf/web.yml" gives "conf"; a bare "web.yml" has no slash and gives ".", the working
  // directory.
  const size_t slash = path.rfind('/');
  absl::StatusOr<WebConfig> config = ParseWebConfig(
      text.str(), slash == std::string::npos ? "." : path.substr(0, slash));
  if (!config.ok()) {
    return absl::Status(config.status().code(),
                        path + ": " + std::string(config.status().message()));
  }
  return config;
}

bool PasswordMatches(const WebConfig& config, const std::string& user,
                     const std::string& password) {
  const auto found = config.users.find(user);
  if (found == config.users.end()) return false;
  const std::string& hash = found->second;
  // Zeroed as crypt_r requires before first use, and local so that simultaneous calls share no
  // buffer.
  crypt_data data{};
  // The stored hash doubles as the setting: crypt_r takes the method, cost and salt from its
  // start, so the right password yields the same string again. Failure shows as null or a result
  // starting with '*', depending on the library.
  const char* result = crypt_r(password.c_str(), hash.c_str(), &data);
  if (result == nullptr || result[0] == '*') return false;
  // Compared whole, whatever differs first.
  const std::string computed(result);
  // Equal lengths keep the index below within both strings.
  if (computed.size() != hash.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < hash.size(); ++i) {
    // Gathers differing bits: equal characters add 0, 'a' against 'b' adds 3, and a bit once set
    // stays set through the remaining rounds.
    differ |= static_cast<unsigned char>(computed[i] ^ hash[i]);
  }
  return differ == 0;
}

}  // namespace monitor::sink

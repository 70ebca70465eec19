// Decoding of config.yaml into the configuration record, on libyaml's document
// API. Syntax problems stop decoding at once; problems of type are collected so
// that one run names every value that does not fit, each with its line.
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "config/config.h"

namespace monitor {
namespace {

// ---- Scalars ----

std::string_view ScalarText(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value),
          node->data.scalar.length};
}

// Only plain scalars are resolved to null, booleans and numbers; a quoted or
// block scalar is always a text.
bool IsPlain(const yaml_node_t* node) {
  return node->type == YAML_SCALAR_NODE &&
         node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
}

bool IsNull(const yaml_node_t* node) {
  if (!IsPlain(node)) return false;
  const std::string_view t = ScalarText(node);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// The YAML 1.1 boolean words.
std::optional<bool> ParseBool(std::string_view t) {
  static constexpr std::string_view kTrue[] = {
      "true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",
                                                "N",     "no",    "No",    "NO",
                                                "off",   "Off",   "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), t) != std::end(kTrue)) {
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), t) != std::end(kFalse)) {
    return false;
  }
  return std::nullopt;
}

enum class NumberParse { kOk, kNotNumber, kOutOfRange };

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional sign, then decimal digits, or 0x hex, 0o octal or 0b binary
// digits; '_' may stand between digits.
NumberParse ParseInt(std::string_view t, int64_t* out) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0') {
    if (t[1] == 'x') base = 16;
    if (t[1] == 'o') base = 8;
    if (t[1] == 'b') base = 2;
    if (base != 10) t.remove_prefix(2);
  }
  if (t.empty() || t[0] == '_') return NumberParse::kNotNumber;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : t) {
    if (c == '_') continue;
    const int digit = DigitValue(c);
    if (digit < 0 || digit >= base) return NumberParse::kNotNumber;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + digit;
    }
  }
  const uint64_t limit = negative
                             ? uint64_t{1} << 63
                             : uint64_t{std::numeric_limits<int64_t>::max()};
  if (overflow || magnitude > limit) return NumberParse::kOutOfRange;
  *out = negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
  return NumberParse::kOk;
}

// A decimal number (an optional sign, digits with an optional fraction and
// exponent, '_' between digits), or infinity as .inf, .Inf or .INF with an
// optional sign. Not-a-number is refused: no field has a use for it.
NumberParse ParseFloat(std::string_view t, double* out) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
    return NumberParse::kOk;
  }
  if (t.empty() || t[0] == '_') return NumberParse::kNotNumber;
  std::string digits;
  for (char c : t) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' ||
                         c == 'E' || c == '+' || c == '-' || c == '_';
    if (!allowed) return NumberParse::kNotNumber;
    if (c != '_') digits += c;
  }
  // A sign is allowed only after the exponent mark; from_chars would also
  // take one at the front, which was already removed.
  if (digits[0] == '+' || digits[0] == '-') return NumberParse::kNotNumber;
  double value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ptr != end) return NumberParse::kNotNumber;
  if (ec == std::errc::result_out_of_range) return NumberParse::kOutOfRange;
  if (ec != std::errc()) return NumberParse::kNotNumber;
  *out = negative ? -value : value;
  return NumberParse::kOk;
}

// A scalar's text for an error message: escaped onto one line and shortened.
std::string Quote(std::string_view text) {
  constexpr size_t kMax = 60;
  const bool cut = text.size() > kMax;
  if (cut) {
    size_t n = kMax;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text = text.substr(0, n);
  }
  return absl::StrCat(
      "\"", absl::Utf8SafeCEscape(absl::string_view(text.data(), text.size())),
      cut ? "...\"" : "\"");
}

std::string Describe(const yaml_node_t* node) {
  switch (node->type) {
    case YAML_MAPPING_NODE:
      return "a mapping";
    case YAML_SEQUENCE_NODE:
      return "a list";
    case YAML_SCALAR_NODE:
      switch (node->data.scalar.style) {
        case YAML_PLAIN_SCALAR_STYLE:
        case YAML_ANY_SCALAR_STYLE:
          return Quote(ScalarText(node));
        case YAML_LITERAL_SCALAR_STYLE:
        case YAML_FOLDED_SCALAR_STYLE:
          return "the block text " + Quote(ScalarText(node));
        default:
          return "the quoted text " + Quote(ScalarText(node));
      }
    default:
      return "nothing";
  }
}

size_t LineOf(const yaml_node_t* node) { return node->start_mark.line + 1; }

// ---- Records ----

class Decoder;

// One key of a record and how its value is decoded into the record.
template <typename R>
struct Field {
  std::string_view key;
  void (*decode)(Decoder& decoder, const yaml_node_t* value,
                 const std::string& path, R& record);
  // Appends the key paths under this key (itself when it holds a value).
  void (*paths)(const std::string& path, std::vector<std::string>& out);
};

// The key paths of a value of type T found at `path`. Defined once the key
// tables are known.
template <typename T>
void CollectPaths(const std::string& path, std::vector<std::string>& out);

struct Problem {
  size_t line;
  std::string text;
  bool operator<(const Problem& other) const {
    return std::tie(line, text) < std::tie(other.line, other.text);
  }
  bool operator==(const Problem& other) const = default;
};

// Walks the document from its root along the record types, so the walk is
// never deeper than the record tree, whatever nesting or recursive aliases
// the document holds; values under unknown keys are never visited.
class Decoder {
 public:
  Decoder(yaml_document_t* document, std::vector<IgnoredKey>* ignored)
      : document_(document), ignored_(ignored) {}

  void FindDuplicateKeys();

  // One overload per field type; records go through their key tables.
  void Decode(const yaml_node_t* node, const std::string& path,
              std::string& out);
  void Decode(const yaml_node_t* node, const std::string& path, bool& out);
  void Decode(const yaml_node_t* node, const std::string& path, int64_t& out);
  void Decode(const yaml_node_t* node, const std::string& path, double& out);
  void Decode(const yaml_node_t* node, const std::string& path,
              std::vector<MonitorChecksConfig>& out);
  template <typename R>
  void Decode(const yaml_node_t* node, const std::string& path, R& record);

  std::vector<Problem>& problems() { return problems_; }

 private:
  struct Entry {
    std::string_view key;
    const yaml_node_t* key_node;
    const yaml_node_t* value;
  };

  const yaml_node_t* Node(int index) {
    return yaml_document_get_node(document_, index);
  }
  void Report(const yaml_node_t* node, std::string text) {
    problems_.push_back({LineOf(node), std::move(text)});
  }
  // The keys of a mapping in decoding order, each once.
  struct Entries {
    std::vector<Entry> list;
    std::unordered_set<std::string_view> keys;
    std::unordered_set<const yaml_node_t*> visited;  // merged mappings
  };
  void CollectEntries(const yaml_node_t* mapping, Entries& entries);

  yaml_document_t* document_;
  std::vector<IgnoredKey>* ignored_;  // may be null
  std::vector<Problem> problems_;
};

std::string KeyPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Binds a key to a member of a record; the member's type picks the rule.
template <typename T>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
};
template <auto kMember>
constexpr auto Bind(std::string_view key) {
  using R = typename MemberOf<decltype(kMember)>::Record;
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*kMember)>;
  return Field<R>{
      key,
      [](Decoder& decoder, const yaml_node_t* value, const std::string& path,
         R& record) { decoder.Decode(value, path, record.*kMember); },
      &CollectPaths<T>};
}

constexpr Field<MonitorPushEmailConfig> kEmailFields[] = {
    Bind<&MonitorPushEmailConfig::From>("from"),
    Bind<&MonitorPushEmailConfig::FromName>("from-name"),
    Bind<&MonitorPushEmailConfig::Password>("password"),
    Bind<&MonitorPushEmailConfig::Host>("host"),
    Bind<&MonitorPushEmailConfig::Port>("port"),
    Bind<&MonitorPushEmailConfig::To>("to"),
    Bind<&MonitorPushEmailConfig::AlarmSubject>("alarm-subject"),
    Bind<&MonitorPushEmailConfig::AlarmContent>("alarm-content"),
    Bind<&MonitorPushEmailConfig::RestoreSubject>("restore-subject"),
    Bind<&MonitorPushEmailConfig::RestoreContent>("restore-content"),
    Bind<&MonitorPushEmailConfig::AlarmCertSubject>("alarm-cert-subject"),
    Bind<&MonitorPushEmailConfig::AlarmCertContent>("alarm-cert-content"),
};

constexpr Field<MonitorPushTlsConfig> kTlsFields[] = {
    Bind<&MonitorPushTlsConfig::CaFile>("ca-file"),
    Bind<&MonitorPushTlsConfig::CertFile>("cert-file"),
    Bind<&MonitorPushTlsConfig::KeyFile>("key-file"),
};

constexpr Field<MonitorPushConfig> kPushFields[] = {
    Bind<&MonitorPushConfig::Enabled>("enabled"),
    Bind<&MonitorPushConfig::ServerAddr>("server-addr"),
    Bind<&MonitorPushConfig::Type>("type"),
    Bind<&MonitorPushConfig::Interval>("interval"),
    Bind<&MonitorPushConfig::CertAlarmDay>("cert-alarm-day"),
    Bind<&MonitorPushConfig::Email>("email"),
    Bind<&MonitorPushConfig::Tls>("tls"),
};

constexpr Field<MonitorTaskConfig> kTaskFields[] = {
    Bind<&MonitorTaskConfig::CheckHttpCron>("check-http-cron"),
    Bind<&MonitorTaskConfig::CheckCertCron>("check-cert-cron"),
    Bind<&MonitorTaskConfig::BasicCron>("basic-cron"),
    Bind<&MonitorTaskConfig::DiskCron>("disk-cron"),
    Bind<&MonitorTaskConfig::MemoryCron>("memory-cron"),
    Bind<&MonitorTaskConfig::NetworkCron>("network-cron"),
    Bind<&MonitorTaskConfig::OsCron>("os-cron"),
};

constexpr Field<MonitorChecksConfig> kCheckFields[] = {
    Bind<&MonitorChecksConfig::Name>("name"),
    Bind<&MonitorChecksConfig::Type>("type"),
    Bind<&MonitorChecksConfig::Timeout>("timeout"),
    Bind<&MonitorChecksConfig::No>("no"),
    Bind<&MonitorChecksConfig::Uri>("uri"),
    Bind<&MonitorChecksConfig::Response>("response"),
};

constexpr Field<MonitorConfig> kMonitorFields[] = {
    Bind<&MonitorConfig::Push>("push"),
    Bind<&MonitorConfig::Task>("task"),
    Bind<&MonitorConfig::Checks>("checks"),
    Bind<&MonitorConfig::OsCheckEnabled>("os-check-enabled"),
    Bind<&MonitorConfig::SysNo>("sys-no"),
};

constexpr Field<Config> kRootFields[] = {
    Bind<&Config::Monitor>("monitor"),
};

std::span<const Field<MonitorPushEmailConfig>> FieldsOf(
    const MonitorPushEmailConfig&) {
  return kEmailFields;
}
std::span<const Field<MonitorPushTlsConfig>> FieldsOf(
    const MonitorPushTlsConfig&) {
  return kTlsFields;
}
std::span<const Field<MonitorPushConfig>> FieldsOf(const MonitorPushConfig&) {
  return kPushFields;
}
std::span<const Field<MonitorTaskConfig>> FieldsOf(const MonitorTaskConfig&) {
  return kTaskFields;
}
std::span<const Field<MonitorChecksConfig>> FieldsOf(
    const MonitorChecksConfig&) {
  return kCheckFields;
}
std::span<const Field<MonitorConfig>> FieldsOf(const MonitorConfig&) {
  return kMonitorFields;
}
std::span<const Field<Config>> FieldsOf(const Config&) { return kRootFields; }

template <typename T>
void CollectPaths(const std::string& path, std::vector<std::string>& out) {
  if constexpr (std::is_same_v<T, std::vector<MonitorChecksConfig>>) {
    CollectPaths<MonitorChecksConfig>(path + "[]", out);
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    for (const auto& field : FieldsOf(T{})) {
      field.paths(KeyPath(path, field.key), out);
    }
  } else {
    out.push_back(path);
  }
}

// Every mapping of the document, read or not, must not repeat a key. Looking
// at the flat node list checks each mapping once, however often it is
// referenced through aliases.
void Decoder::FindDuplicateKeys() {
  for (yaml_node_t* node = document_->nodes.start; node < document_->nodes.top;
       ++node) {
    if (node->type != YAML_MAPPING_NODE) continue;
    std::unordered_map<std::string_view, const yaml_node_t*> seen;
    for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
      const yaml_node_t* key = Node(pair->key);
      if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
      const std::string_view text = ScalarText(key);
      const auto [first, added] = seen.emplace(text, key);
      if (!added) {
        Report(key, absl::StrCat("key ", Quote(text),
                                 " is given twice in one mapping (first at "
                                 "line ",
                                 LineOf(first->second), ")"));
      }
    }
  }
}

// Lists the keys of a mapping with their values, followed by the keys that
// merge keys ("<<") bring in and that the mapping does not set itself. Each
// merged mapping is visited once, which also ends recursive merges.
void Decoder::CollectEntries(const yaml_node_t* mapping, Entries& entries) {
  if (!entries.visited.insert(mapping).second) return;
  std::vector<const yaml_node_t*> merges;
  for (yaml_node_pair_t* pair = mapping->data.mapping.pairs.start;
       pair < mapping->data.mapping.pairs.top; ++pair) {
    const yaml_node_t* key = Node(pair->key);
    const yaml_node_t* value = Node(pair->value);
    if (key == nullptr || value == nullptr || key->type != YAML_SCALAR_NODE) {
      continue;
    }
    const std::string_view text = ScalarText(key);
    if (IsPlain(key) && text == "<<") {
      merges.push_back(value);
      continue;
    }
    if (entries.keys.insert(text).second) {
      entries.list.push_back({text, key, value});
    }
  }
  for (const yaml_node_t* merge : merges) {
    if (IsNull(merge)) continue;
    if (merge->type == YAML_MAPPING_NODE) {
      CollectEntries(merge, entries);
      continue;
    }
    bool fits = merge->type == YAML_SEQUENCE_NODE;
    for (yaml_node_item_t* item = fits ? merge->data.sequence.items.start
                                       : nullptr;
         fits && item < merge->data.sequence.items.top; ++item) {
      const yaml_node_t* source = Node(*item);
      if (source != nullptr && source->type == YAML_MAPPING_NODE) {
        CollectEntries(source, entries);
      } else {
        fits = false;
      }
    }
    if (!fits) {
      Report(merge, absl::StrCat("expected a mapping or a list of mappings "
                                 "to merge, found ",
                                 Describe(merge)));
    }
  }
}

template <typename R>
void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     R& record) {
  if (IsNull(node)) return;
  if (node->type != YAML_MAPPING_NODE) {
    Report(node, absl::StrCat("expected a mapping ",
                              path.empty() ? "at the top level"
                                           : absl::StrCat("for key ", path),
                              ", found ", Describe(node)));
    return;
  }
  Entries entries;
  CollectEntries(node, entries);
  for (const Entry& entry : entries.list) {
    bool known = false;
    for (const Field<R>& field : FieldsOf(record)) {
      if (entry.key == field.key) {
        field.decode(*this, entry.value, KeyPath(path, field.key), record);
        known = true;
        break;
      }
    }
    if (!known && ignored_ != nullptr) {
      // Entries of the checks list are named as in ConfigKeyPaths.
      const bool list_entry = std::is_same_v<R, MonitorChecksConfig>;
      ignored_->push_back(IgnoredKey{.line = LineOf(entry.key_node),
                                     .record = list_entry ? path + "[]" : path,
                                     .key = std::string(entry.key)});
    }
  }
}

void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     std::string& out) {
  if (IsNull(node)) return;
  if (node->type != YAML_SCALAR_NODE) {
    Report(node, absl::StrCat("expected a text for key ", path, ", found ",
                              Describe(node)));
    return;
  }
  out = std::string(ScalarText(node));
}

void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     bool& out) {
  if (IsNull(node)) return;
  const std::optional<bool> value =
      IsPlain(node) ? ParseBool(ScalarText(node)) : std::nullopt;
  if (!value) {
    Report(node, absl::StrCat("cannot decode ", Describe(node),
                              " as a boolean for key ", path));
    return;
  }
  out = *value;
}

// Integers, and numbers with a fraction cut towards zero.
void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     int64_t& out) {
  if (IsNull(node)) return;
  NumberParse result = NumberParse::kNotNumber;
  if (IsPlain(node)) {
    const std::string_view text = ScalarText(node);
    result = ParseInt(text, &out);
    double number = 0;
    if (result == NumberParse::kNotNumber &&
        (result = ParseFloat(text, &number)) == NumberParse::kOk) {
      const double whole = std::trunc(number);
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      if (std::isfinite(whole) && whole >= -kLimit && whole < kLimit) {
        out = static_cast<int64_t>(whole);
      } else {
        result = NumberParse::kOutOfRange;
      }
    }
  }
  if (result == NumberParse::kOutOfRange) {
    Report(node, absl::StrCat(Describe(node),
                              " is out of the integer range for key ", path));
  } else if (result != NumberParse::kOk) {
    Report(node, absl::StrCat("cannot decode ", Describe(node),
                              " as an integer for key ", path));
  }
}

void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     double& out) {
  if (IsNull(node)) return;
  NumberParse result = NumberParse::kNotNumber;
  if (IsPlain(node)) {
    const std::string_view text = ScalarText(node);
    int64_t integer = 0;
    result = ParseInt(text, &integer);
    if (result == NumberParse::kOk) {
      out = static_cast<double>(integer);
    } else {
      result = ParseFloat(text, &out);
    }
  }
  if (result == NumberParse::kOutOfRange) {
    Report(node, absl::StrCat(Describe(node),
                              " is out of the number range for key ", path));
  } else if (result != NumberParse::kOk) {
    Report(node, absl::StrCat("cannot decode ", Describe(node),
                              " as a number for key ", path));
  }
}

void Decoder::Decode(const yaml_node_t* node, const std::string& path,
                     std::vector<MonitorChecksConfig>& out) {
  if (IsNull(node)) return;
  if (node->type != YAML_SEQUENCE_NODE) {
    Report(node, absl::StrCat("expected a list for key ", path, ", found ",
                              Describe(node)));
    return;
  }
  for (yaml_node_item_t* item = node->data.sequence.items.start;
       item < node->data.sequence.items.top; ++item) {
    const yaml_node_t* entry = Node(*item);
    if (entry == nullptr) continue;
    if (!IsNull(entry) && entry->type != YAML_MAPPING_NODE) {
      Report(entry, absl::StrCat("expected a mapping for an entry of key ",
                                 path, ", found ", Describe(entry)));
      continue;
    }
    Decode(entry, path, out.emplace_back());
  }
}

// The text of a syntax error, naming its line.
std::string SyntaxError(const yaml_parser_t& parser, std::string_view text) {
  const char* problem =
      parser.problem != nullptr ? parser.problem : "invalid YAML";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "out of memory";
    case YAML_READER_ERROR: {
      // The reader knows only the byte offset of a bad character.
      const size_t offset = std::min(parser.problem_offset, text.size());
      const size_t line =
          1 + std::count(text.begin(), text.begin() + offset, '\n');
      return absl::StrCat("line ", line, ": ", problem);
    }
    default: {
      std::string message =
          absl::StrCat("line ", parser.problem_mark.line + 1, ": ", problem);
      if (parser.context != nullptr) {
        absl::StrAppend(&message, " (", parser.context, " from line ",
                        parser.context_mark.line + 1, ")");
      }
      return message;
    }
  }
}

}  // namespace

absl::StatusOr<Config> DecodeConfig(std::string_view text,
                                    std::vector<IgnoredKey>* ignored) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) {
    return absl::ResourceExhaustedError("out of memory");
  }
  // libyaml insists on a non-null input even when it is empty.
  const char* data = text.data() != nullptr ? text.data() : "";
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(data), text.size());
  // Loads the first document only; what follows it is never scanned.
  yaml_document_t document;
  if (!yaml_parser_load(&parser, &document)) {
    std::string message = SyntaxError(parser, text);
    yaml_parser_delete(&parser);
    return absl::InvalidArgumentError(message);
  }
  yaml_parser_delete(&parser);
  struct DocumentDeleter {
    yaml_document_t* document;
    ~DocumentDeleter() { yaml_document_delete(document); }
  } deleter{&document};

  const yaml_node_t* root = yaml_document_get_root_node(&document);
  if (root == nullptr) return absl::InvalidArgumentError("EOF");

  Config config;
  std::vector<IgnoredKey> found;
  Decoder decoder(&document, &found);
  decoder.FindDuplicateKeys();
  decoder.Decode(root, "", config);

  std::vector<Problem>& problems = decoder.problems();
  if (problems.empty()) {
    if (ignored != nullptr) *ignored = std::move(found);
    return config;
  }
  std::sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  std::string message;
  for (const Problem& problem : problems) {
    absl::StrAppend(&message, message.empty() ? "" : "; ", "line ",
                    problem.line, ": ", problem.text);
  }
  return absl::InvalidArgumentError(message);
}

std::vector<std::string> ConfigKeyPaths() {
  std::vector<std::string> out;
  CollectPaths<Config>("", out);
  return out;
}

std::vector<std::string> ConfigKeysAt(std::string_view record) {
  std::vector<std::string> keys;
  for (std::string_view path : ConfigKeyPaths()) {
    // Each step down the path: its record and the key it takes there.
    for (size_t end = path.find('.');; end = path.find('.', end + 1)) {
      const std::string_view step = path.substr(0, end);
      const size_t dot = step.rfind('.');
      const std::string_view parent =
          dot == std::string_view::npos ? "" : step.substr(0, dot);
      std::string_view key =
          dot == std::string_view::npos ? step : step.substr(dot + 1);
      if (key.ends_with("[]")) key.remove_suffix(2);
      if (parent == record &&
          std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.emplace_back(key);
      }
      if (end == std::string_view::npos) break;
    }
  }
  return keys;
}

}  // namespace monitor

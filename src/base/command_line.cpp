/*
 * Turns the argument list into a CommandLine, or into an error whose message is ready to print.
 * ParseCommandLine walks the arguments in order, splits each option into a name and an optional
 * value, and reads a value with ParseBool. Its errors go through Fail, which appends UsageText, so
 * the reason and the listing arrive together. Quote, with Utf8Length, serves only the error about
 * a bad boolean value.
 */
#include "base/command_line.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace monitor {
namespace {

// Matches whole spellings only: "tRUE", "yes" and the empty text give nullopt, which the caller
// reports as an error instead of taking it for false.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t Utf8Length(std::string_view s) {
  // Reads s[0] unchecked, so `s` must not be empty. The later bytes go through cont, which checks
  // the bound, so a sequence cut off by the end gives 0.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) {
    return i < s.size() && (b(i) & 0xC0) == 0x80;
  };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A double-quoted, escaped form of `text`, so that a value with control
// characters or broken UTF-8 cannot garble the error line.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A valid sequence is copied whole; a byte that starts none falls through to the switch and
      // is escaped alone, 0xFF as \xff.
      if (size_t n = Utf8Length(text.substr(i)); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Backslash, x, two digits and the terminating NUL: exactly five bytes, since c is at
          // most 0xFF.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

absl::Status Fail(const std::string& program, const std::string& message) {
  return absl::InvalidArgumentError(message + "\n" + UsageText(program));
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -v\t版本号\n";
}

absl::StatusOr<CommandLine> ParseCommandLine(
    const std::string& program, const std::vector<std::string>& args) {
  CommandLine result;
  for (const std::string& arg : args) {
    // A lone "-" counts as an ordinary argument and ends the parsing.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      // Copied before the resize cuts it off: "v=false" gives the name "v" and the value "false".
      // "v=" gives an empty value, not a missing one, and so fails in ParseBool.
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name != "v") {
      if (name == "h" || name == "help") {
        result.help = true;
        return result;
      }
      return Fail(program, "flag provided but not defined: -" + name);
    }
    if (!value) {
      result.version = true;
      continue;
    }
    std::optional<bool> parsed = ParseBool(*value);
    if (!parsed) {
      return Fail(program, "invalid boolean value " + Quote(*value) +
                               " for -v: parse error");
    }
    // The last setting wins: -v followed by -v=false leaves version false.
    result.version = *parsed;
  }
  return result;
}

}  // namespace monitor

/*
 * Decodes application/x-www-form-urlencoded text. parseUrlencoded splits on "&", splits each pair
 * at its first "=" and runs both halves through unescapeComponent, dropping any pair whose escapes
 * fail. firstValue looks names up in the result.
 */
#include "platform/form/urlencoded.h"

namespace platform::form {
namespace {

// Returns -1 for any byte that is not a hexadecimal digit, which the caller treats as a bad
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Two bytes must follow the "%". In "a%4" (size 3), i is 1 and 1 + 2 >= 3, so the escape is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Either letter case works: "%2f" and "%2B" give "/" and "+".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void parseUrlencoded(std::string_view text, Values& out) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // With no "&" left, substr(0, npos) took the whole rest, and emptying text ends the loop.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A ";" used to separate pairs too; it is refused so that a body never
    // means two different things to two readers.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping comes after the ";" check, so an escaped "%3B" survives as ";".
    auto name = unescapeComponent(rawName);
    if (!name) continue;
    auto value = unescapeComponent(rawValue);
    if (!value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
}

Values parseUrlencoded(std::string_view text) {
  Values out;
  parseUrlencoded(text, out);
  return out;
}

// Names match exactly and case-sensitively; the view points into values and lasts as long as that
// entry does.
std::optional<std::string_view> firstValue(const Values& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace platform::form

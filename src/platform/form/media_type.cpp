/*
 * Parses a Content-Type style value into a lower-cased media type and a map of parameters. The
 * part before the first ';' must be one token or token/token. Parameters are then taken one by one
 * through consumeParam. Names holding '*' are first collected by their base name. Afterwards a
 * single extended value (name*) is decoded, or numbered continuations (name*0, name*1, ...) are
 * joined in order, and the result replaces the plain parameter of that name. Failures return a
 * Result with a "mime:" message.
 */
#include "platform/form/media_type.h"

#include <optional>

namespace platform::form {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool isTokenByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // Printable ASCII other than space and the specials; controls, DEL and bytes above 0x7e never
  // qualify.
  return u > 0x20 && u < 0x7f && !isSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits the leading token off s.
std::string_view consumeToken(std::string_view& s) {
  // When the first byte is not a token byte, this returns an empty token and leaves s unchanged.
  std::size_t n = 0;
  while (n < s.size() && isTokenByte(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. Returns nothing (and leaves s alone) when there is
// neither, or when a quoted string is not closed on its line.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    // Works on a copy, so s moves forward only when a non-empty token was found.
    std::string_view rest = s;
    std::string_view token = consumeToken(rest);
    if (token.empty()) return std::nullopt;
    s = rest;
    return std::string(token);
  }
  std::string out;
  // Starts after the opening quote. out collects the unescaped content.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Browsers send Windows paths with bare backslashes; only an escape of a
    // special character is taken as one, so "C:\fakepath\a.zip" survives.
    if (c == '\\' && i + 1 < s.size() && isSpecial(s[i + 1])) {
      out.push_back(s[i + 1]);
      ++i;
      continue;
    }
    // An unescaped CR or LF inside the quotes fails the whole value.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  // The input ended before a closing quote.
  return std::nullopt;
}

struct Param {
  std::string name;
  std::string value;
};

// "; name=value" at the front of s.
std::optional<Param> consumeParam(std::string_view& s) {
  // Parsing runs on rest, and s is advanced only on success, so a failure leaves the caller at the
  // start of the bad parameter.
  std::string_view rest = trimLeft(s);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  // Names are lower-cased, so "Charset" and "charset" count as the same name.
  std::string name = lower(consumeToken(rest));
  if (name.empty()) return std::nullopt;
  rest = trimLeft(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = trimLeft(rest.substr(1));
  auto value = consumeValue(rest);
  if (!value) return std::nullopt;
  s = rest;
  return Param{std::move(name), std::move(*value)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow '%'. With "a%4", i=1 and i+2=3 is not below the size 3, so
    // decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%7e" gives 7*16+14 = 126.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded, for UTF-8 and US-ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  // Any other charset drops the value. The language part between the quotes is skipped.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

Result<void> checkType(std::string_view s) {
  // A lone token such as "text" passes, because nothing is left after it.
  std::string_view type = consumeToken(s);
  if (type.empty()) return fail("mime: no media type");
  if (s.empty()) return {};
  if (s.front() != '/') return fail("mime: expected slash after first token");
  s.remove_prefix(1);
  if (consumeToken(s).empty()) return fail("mime: expected token after slash");
  if (!s.empty()) return fail("mime: unexpected content after media subtype");
  return {};
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  // Everything up to the first ';', or the whole value when there is none.
  std::string_view base = value.substr(0, value.find(';'));
  MediaType mt;
  mt.type = lower(trim(base));
  if (auto ok = checkType(mt.type); !ok) return fail(ok.error());

  // Extended and continued parameters, by their base name.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // rest begins at the first ';', the start of the first parameter.
  std::string_view rest = value.substr(base.size());
  while (true) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    auto param = consumeParam(rest);
    if (!param) {
      // One trailing ';' is tolerated, so "text/plain;" parses. Any other leftover fails.
      if (trim(rest) == ";") break;
      return fail("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* into = &mt.params;
    // The bucket key is the name up to its first '*', so "title*", "title*0" and "title*1*" all
    // land under "title".
    if (std::size_t star = param->name.find('*'); star != std::string::npos) {
      into = &pieces[param->name.substr(0, star)];
    }
    auto [it, inserted] = into->try_emplace(param->name, param->value);
    // A repeat with an identical value is accepted; only a differing value fails.
    if (!inserted && it->second != param->value) {
      return fail("mime: duplicate parameter name");
    }
  }

  for (const auto& [name, parts] : pieces) {
    // A single "name*" takes priority over continuations. If it fails to decode, any plain value
    // of that name is kept.
    if (auto single = parts.find(name + "*"); single != parts.end()) {
      if (auto decoded = decodeExtended(single->second)) mt.params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool found = false;
    // Counts up from 0 and stops at the first missing number. title*0="a", title*1="b",
    // title*3="d" joins to "ab".
    for (std::size_t n = 0;; ++n) {
      std::string plain = name + "*" + std::to_string(n);
      if (auto p = parts.find(plain); p != parts.end()) {
        found = true;
        joined += p->second;
        continue;
      }
      auto e = parts.find(plain + "*");
      if (e == parts.end()) break;
      found = true;
      // Only the first segment carries the charset'language' prefix. A segment that fails to
      // decode is skipped, and joining continues.
      if (n == 0) {
        if (auto decoded = decodeExtended(e->second)) joined += *decoded;
      } else if (auto decoded = percentDecode(e->second)) {
        joined += *decoded;
      }
    }
    // Replaces any plain parameter of the same name.
    if (found) mt.params[name] = std::move(joined);
  }
  return mt;
}

std::string lastPathElement(std::string_view path) {
  // "" yields "." and "///" yields "/". Trailing slashes are dropped first, so "a/b/" yields "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace platform::form

/*
 * Decodes strict padded Base64 one group of four letters at a time, building up to three bytes
 * from each 24-bit group. parseBasicAuth checks the scheme word without regard to letter case and
 * requires one blank. It leaves all checking of the rest to decodeBase64, then splits the decoded
 * text at its first ':'.
 */
#include "auth/basic_auth.h"

#include <cstdint>

namespace auth {
namespace {

// The 6-bit value of a Base64 letter, or -1.
int sextet(char c) {
  // Standard alphabet order: A-Z are 0-25, a-z 26-51, digits 52-61. For example, 'c' gives 28.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Folds only ASCII A-Z, so every other byte must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Unpadded input such as "QQ" fails here. Empty input passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    int letters = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, after at least two letters, and only
        // padding after it.
        if (!last || j < 2) return std::nullopt;
        for (std::size_t k = j; k < 4; ++k) {
          if (text[i + k] != '=') return std::nullopt;
        }
        break;
      }
      int v = sextet(c);
      if (v < 0) return std::nullopt;
      // Each letter fills six bits from the top of the group. For example, "TWFu" gives 19, 22, 5
      // and 46, which form the bytes 'M', 'a', 'n'.
      group |= static_cast<std::uint32_t>(v) << (18 - 6 * j);
      ++letters;
    }
    // Two letters yield one byte, three yield two and four yield three.
    out.push_back(static_cast<char>(group >> 16));
    if (letters >= 3) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (letters == 4) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::optional<BasicCredentials> parseBasicAuth(std::string_view value) {
  constexpr std::string_view kPrefix = "Basic ";
  // The size test runs first, so value[5] is read only when at least six bytes exist.
  if (value.size() < kPrefix.size() || !equalsIgnoreCase(value.substr(0, 5), "basic") ||
      value[5] != ' ') {
    return std::nullopt;
  }
  // The rest decodes as it stands, so a second blank or a trailing space makes decoding fail.
  auto decoded = decodeBase64(value.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Splits at the first ':', so the user never holds one. For example, "a:b:c" gives user "a" and
  // password "b:c".
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace auth

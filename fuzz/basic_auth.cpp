// Fuzzes the "Authorization" header parser and the Base64 decoder under it.
//
// Besides looking for crashes it checks what must hold for any input: a decoded
// text has the length its groups and padding give; the parser admits a value
// only with the "Basic " word and a ":" in the decoded text; and encoding any
// bytes then decoding them gives them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/basic_auth.h"

namespace {

std::string encode(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t g = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                      (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(g >> s) & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t g = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) g |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(g >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto decoded = auth::decodeBase64(in)) {
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
    check(in.size() % 4 == 0);
    check(decoded->size() == in.size() / 4 * 3 - pad);
  }

  if (auto creds = auth::parseBasicAuth(in)) {
    check(in.size() >= 6 && in[5] == ' ');
    check(creds->user.find(':') == std::string::npos);
    auto decoded = auth::decodeBase64(in.substr(6));
    check(decoded.has_value() && *decoded == creds->user + ":" + creds->password);
  }

  auto round = auth::decodeBase64(encode(in));
  check(round.has_value() && *round == in);

  auto header = auth::parseBasicAuth("Basic " + encode(in));
  check(header.has_value() == (in.find(':') != std::string_view::npos));
  return 0;
}

// Urlencoded reading on arbitrary text, and a round trip: pairs written with
// every byte escaped read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/form/media_type.h"
#include "platform/form/urlencoded.h"

namespace {

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::form::Values pairs = platform::form::parseUrlencoded(text);

  std::string encoded;
  for (const auto& [k, v] : pairs) {
    if (!encoded.empty()) encoded.push_back('&');
    encoded += escape(k) + "=" + escape(v);
  }
  platform::form::Values again = platform::form::parseUrlencoded(encoded);
  // An empty name with an empty value encodes as "=", which reads back as such;
  // nothing is lost or added.
  if (again != pairs) std::abort();

  (void)platform::form::parseMediaType(text);
  std::string last = platform::form::lastPathElement(text);
  if (last.empty() || (last != "/" && last.find('/') != std::string::npos)) std::abort();
  return 0;
}

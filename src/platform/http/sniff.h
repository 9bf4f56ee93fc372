// Content sniffing after the WHATWG MIME Sniffing standard: the type of a body
// whose sender named none, from its first 512 bytes.
#pragma once

#include <string_view>

namespace platform::http {

// Always a valid type: "text/html; charset=utf-8", "image/png", ...; text without
// binary control bytes gives "text/plain; charset=utf-8", anything else
// "application/octet-stream". Only the first 512 bytes of data are looked at.
std::string_view detectContentType(std::string_view data);

}  // namespace platform::http

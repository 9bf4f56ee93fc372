// Reading the credentials of an HTTP Basic "Authorization" header value.
//
// Pure functions over bytes; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct BasicCredentials {
  std::string user;      // before the first ":" of the decoded text
  std::string password;  // after it; may hold further ":"
};

// Standard Base64 with padding: the alphabet A-Z a-z 0-9 + /, the input a whole
// number of groups of four, "=" only in the last group filling it up ("xx==" or
// "xxx="). No blank, line break or URL-safe letter is accepted. Bits left over
// below the last decoded byte ("QR==" has four) are discarded whatever their
// value, as most encoders' peers do; they carry no data. nullopt on any error.
std::optional<std::string> decodeBase64(std::string_view text);

// The credentials of an "Authorization" value: it must begin with the word
// "Basic" in any letter case followed by exactly one blank, the rest must decode
// with decodeBase64() as it is (nothing trimmed), and the decoded bytes must hold
// a ":". nullopt otherwise.
std::optional<BasicCredentials> parseBasicAuth(std::string_view value);

}  // namespace auth

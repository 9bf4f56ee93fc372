// Reading of application/x-www-form-urlencoded text: a URL's query string or a
// form body, as an ordered list of (name, value) pairs.
//
// Pure functions: any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::form {

using Values = std::vector<std::pair<std::string, std::string>>;

// Undoes the escaping of one name or value: "+" becomes a blank and "%XX" the
// byte with that hexadecimal value. Returns nothing when a "%" is not followed by
// two hexadecimal digits.
std::optional<std::string> unescapeComponent(std::string_view s);

// Appends the pairs of text to out, in their order. Pairs are separated by "&"
// only; an empty pair is skipped, and a pair without "=" has an empty value. A
// malformed pair (a bad "%" escape in its name or value, or a ";" anywhere in
// it) is skipped; the other pairs are kept.
void parseUrlencoded(std::string_view text, Values& out);
Values parseUrlencoded(std::string_view text);

// The first value of name in values, if any.
std::optional<std::string_view> firstValue(const Values& values, std::string_view name);

}  // namespace platform::form

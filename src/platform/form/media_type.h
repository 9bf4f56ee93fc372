// Media types and their parameters as MIME headers carry them: the value of a
// "Content-Type" or "Content-Disposition" header, such as
// `multipart/form-data; boundary="x y"` or `form-data; name="f"; filename*=UTF-8''a%20b.zip`.
//
// Pure functions: any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::form {

struct MediaType {
  std::string type;                           // in lower case, blanks trimmed
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "type/subtype" (or a single token, as in "form-data") and its
// parameters. A parameter value is a token or a quoted string; inside quotes a
// backslash escapes only a special character (so "C:\dir\a.zip" keeps its
// backslashes). Extended parameters (name*=charset'lang'percent-encoded, for
// the charsets UTF-8 and US-ASCII) and continuations (name*0, name*1*, ...) are
// decoded into the plain name and take its place. A trailing ";" is allowed.
// Errors: "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter", "mime: duplicate parameter name".
Result<MediaType> parseMediaType(std::string_view value);

// The last element of a path: trailing "/" are dropped, then everything up to
// the last "/"; a name of "/" only gives "/", an empty name gives ".". A
// backslash is an ordinary byte.
std::string lastPathElement(std::string_view path);

}  // namespace platform::form

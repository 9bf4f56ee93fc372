/*
 * Implements the HTTP message helpers: header lookups that ignore letter case over an ordered list
 * of fields, and header-name canonicalization on set and add. It also escapes request paths and
 * provides two small response helpers, a plain-text error and HTML escaping.
 */
#include "platform/http/message.h"

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

// Token bytes are letters, digits and the listed specials; any other byte marks a name that
// canonicalHeaderKey leaves alone.
bool isTokenByte(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Compares byte by byte after tolower. The unsigned char casts keep bytes above 127 from reaching
// tolower as negative values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isUnreservedPathByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  static constexpr std::string_view kKeep = "-_.~$&+,/:;=@";
  return kKeep.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// A name with any non-token byte comes back unchanged. Otherwise the first letter and each letter
// after a "-" become upper case and the rest lower, so "x-CONTENT-type" becomes "X-Content-Type".
std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Returns the first matching field in insertion order.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An absent header and an empty one both give an empty string.
std::string Headers::value(std::string_view name) const {
  auto v = get(name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// Every field of that name is removed first, so set leaves a single entry, now at the end of the
// list.
void Headers::set(std::string_view name, std::string value) {
  del(name);
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// A stored rawPath wins. Otherwise each byte outside letters, digits and kKeep is written as "%"
// and two upper-case hex digits, so a blank becomes "%20".
std::string Request::escapedPath() const {
  if (!rawPath.empty()) return rawPath;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isUnreservedPathByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits pick the first digit, the low four the second.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void plainError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // Any Content-Length already set is dropped; the body written here is the message plus a line
  // feed.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);
}

// Replaces &, <, >, " and ' with entities, using numeric references for the two quotes.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace platform::http

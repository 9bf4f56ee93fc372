#include "auth/gate.h"

#include <string_view>
#include <utility>

#include "auth/basic_auth.h"
#include "auth/credentials.h"

namespace auth {
namespace {

// Unequal lengths differ at once; equal lengths are compared over every byte
// so the time taken does not tell how much of a guess was right.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace

platform::http::Handler authHandler(platform::http::Handler next) {
  return [next = std::move(next)](platform::http::ResponseWriter& w,
                                  platform::http::Request& r) {
    PassFile pass = readpass();
    auto creds = parseBasicAuth(r.header.value("Authorization"));
    // Hashed even without credentials, so a request without them costs the same.
    std::string computed = hashpass(creds ? std::string_view(creds->password) : "", pass.salt);
    bool admitted = false;
    if (creds) {
      auto it = pass.users.find(creds->user);
      admitted = it != pass.users.end() && constantTimeEquals(it->second, computed);
    }
    if (admitted) {
      next(w, r);
      return;
    }
    w.header().set("WWW-Authenticate", "Basic realm=\"Restricted\"");
    platform::http::plainError(w, "Unauthorized.", 401);
  };
}

}  // namespace auth

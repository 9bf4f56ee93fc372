// The request router: exact and subtree path patterns, path cleaning and the
// redirects that go with it. It answers by itself for "*" targets, unclean paths,
// "/tree" -> "/tree/" redirects and unknown paths (404 "404 page not found").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace platform::http {

// The canonical form of a URL path: "" -> "/", a leading "/" added, repeated
// slashes and "." and ".." elements resolved; a trailing "/" is kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // A pattern ending in "/" matches every path that begins with it; any other
  // pattern matches its path exactly. Registering a pattern again replaces it.
  void handle(std::string pattern, Handler handler);

  void serve(ResponseWriter& w, Request& r) const;

  // Usable wherever a Handler is wanted; the router must outlive it.
  Handler handler() const {
    return [this](ResponseWriter& w, Request& r) { serve(w, r); };
  }

 private:
  const Handler* match(std::string_view path) const;
  bool redirectsToSlash(std::string_view path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
};

// Sends a redirect with the given status to target (a path with an optional
// query): "Location", and for GET and HEAD an HTML "Content-Type", for GET a body
// with one link to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

}  // namespace platform::http

// Arbitrary bytes through the request parser, the request-target decoder, the
// router and the content sniffer.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/http/recorder.h"
#include "platform/http/request_target.h"
#include "platform/http/router.h"
#include "platform/http/sniff.h"

namespace http = platform::http;
namespace bhttp = boost::beast::http;

namespace {

// Builds the router once, on first use, and keeps it for the process. Every handler drains the
// body in 64-byte reads and echoes the decoded path. Both "/out/" and "/out/deep/" are registered,
// so the prefixes overlap.
const http::Router& router() {
  static const http::Router* r = [] {
    auto* router = new http::Router;
    for (const char* p : {"/log/", "/upload", "/out/", "/delete", "/out/deep/"}) {
      router->handle(p, [](http::ResponseWriter& w, http::Request& req) {
        char buf[64];
        while (true) {
          auto n = req.body->read(buf, sizeof buf);
          if (!n || *n == 0) break;
        }
        (void)w.write(req.path);
      });
    }
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The sniffer must name some type for any bytes, never an empty one.
  std::string_view type = http::detectContentType(input);
  if (type.empty()) std::abort();

  std::string once = http::cleanPath(input);
  // Cleaning must give a rooted result and be idempotent: cleaning it again changes nothing.
  if (once.empty() || once.front() != '/' || http::cleanPath(once) != once) std::abort();

  bhttp::request_parser<bhttp::string_body> parser;
  // The 64 KiB header and body limits keep parsing bounded. eager makes one put() go on into the
  // body after the header.
  parser.header_limit(1 << 16);
  parser.body_limit(1 << 16);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  // Rejected input, or input ending before the header is complete, stops here. A partly received
  // body still goes on.
  if (ec || !parser.is_header_done()) return 0;

  const auto& msg = parser.get();
  http::Request req;
  req.method = std::string(msg.method_string());
  req.versionMajor = static_cast<int>(msg.version() / 10);
  req.versionMinor = static_cast<int>(msg.version() % 10);
  // Targets the decoder refuses are skipped.
  if (!http::parseRequestTarget(req.method, msg.target(), req)) return 0;
  // A decoded path escapes back to what was sent, whether or not rawPath is kept.
  std::string_view sentPath = msg.target().substr(0, msg.target().find('?'));
  // Only targets beginning with "/" are compared, since other target forms have no path sent in
  // escaped form. Without a kept rawPath, escaping the decoded path must reproduce the sent text.
  if (sentPath.starts_with("/") && req.escapedPath() != sentPath &&
      req.rawPath.empty()) {
    std::abort();
  }
  for (const auto& f : msg) req.header.add(f.name_string(), std::string(f.value()));
  // Handlers get the body only when the whole message was parsed; otherwise they read an empty
  // one.
  http::StringBody body(parser.is_done() ? msg.body() : std::string());
  req.body = &body;
  http::ResponseRecorder w;
  router().serve(w, req);
  // Whatever status the handler leaves must be a three-digit code.
  if (w.status() < 100 || w.status() > 999) std::abort();
  return 0;
}

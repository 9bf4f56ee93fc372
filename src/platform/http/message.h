// The HTTP request and response as handlers see them. This header carries no
// Boost: every layer above the server codes against these small types only.
//
// A handler runs on a thread of its own for the length of one request and may
// block (read the body, write the reply, send a file). Objects here belong to one
// request and are not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform::http {

// "content-type" -> "Content-Type": the first letter and each letter after a
// hyphen in upper case, the rest in lower case. A name holding a byte that is not
// a token character (a blank, say) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// An ordered list of header fields. Names are compared without regard to case and
// stored in canonical form.
class Headers {
 public:
  // The first value of name, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // The first value of name, or "" when absent.
  std::string value(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of name with this one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Streams a request body. read() returns 0 at the end of the body. The first read
// answers "Expect: 100-continue" with "100 Continue". An error means the peer went
// away or sent a malformed body; later reads keep failing.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

struct Request {
  std::string method;      // as sent, compared with case
  std::string target;      // request-target as sent
  std::string path;        // decoded path ("/out/a b")
  std::string rawPath;     // escaped path as sent, "" when it equals the standard escaping of path
  std::string rawQuery;    // after "?", without it; "" when none
  int versionMajor = 1;
  int versionMinor = 1;
  Headers header;
  std::string remoteAddr;  // client as host:port
  std::int64_t contentLength = -1;  // -1 when unknown (chunked) ; 0 when there is no body
  BodyReader* body = nullptr;       // never null while a handler runs

  // The escaped form of path: rawPath when set, else path percent-encoded.
  std::string escapedPath() const;
};

// Writes the reply. Header names go out canonical; a value's CR and LF go out as
// blanks. The status is sent with the first write (200 when writeHeader was not
// called). Without a "Content-Type" set by the handler the server sniffs one from
// the first 512 bytes of the body; a handler that writes nothing gets 200, an
// empty body and no "Content-Type". For HEAD nothing of the body is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call wins; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // An error means the peer is gone; the handler may stop writing.
  virtual Result<void> write(std::string_view data) = 0;
  // Sends length bytes of the open file fd from offset, without holding them in
  // memory (sendfile where the connection allows). Same contract as write().
  virtual Result<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", no "Content-Length" of the handler's, the
// status, and the message followed by one line feed.
void plainError(ResponseWriter& w, std::string_view message, int status);

// HTML escaping of &, <, >, " and ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);

}  // namespace platform::http

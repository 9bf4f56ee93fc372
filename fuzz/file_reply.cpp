// Fuzzes the file reply with hostile conditional and range headers against a
// small file, and the result server's path cleaning and listing links.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logs/result_server.h"
#include "platform/fileserve/file_reply.h"
#include "platform/http/recorder.h"

// The first seven fields are cut at each '\n'. Once no newline is left, the later fields stay
// empty. Whatever follows the seventh newline, newlines included, becomes the file content.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by '\n': method, Range, If-Range, If-Modified-Since,
  // If-None-Match, If-Match, If-Unmodified-Since, file content.
  std::string_view fields[8];
  for (int i = 0; i < 7; ++i) {
    std::size_t nl = in.find('\n');
    fields[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  fields[7] = in;

  platform::http::Request r;
  r.method = std::string(fields[0]);
  r.path = "/out/f";
  const char* names[] = {"Range", "If-Range", "If-Modified-Since", "If-None-Match", "If-Match",
                         "If-Unmodified-Since"};
  // An empty field sets no header, so each range and conditional header can be absent on its own.
  for (int i = 0; i < 6; ++i) {
    if (!fields[i + 1].empty()) r.header.set(names[i], std::string(fields[i + 1]));
  }

  // An anonymous in-memory file gives serveContent a real descriptor to read without touching the
  // disk.
  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!fields[7].empty() &&
      ::write(fd, fields[7].data(), fields[7].size()) != static_cast<ssize_t>(fields[7].size())) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  platform::http::ResponseRecorder w;
  platform::fileserve::serveContent(w, r, "f", fd, fields[7].size(), {1700000000, 0});
  ::close(fd);
  const auto& h = w.sentHeader();
  // For a full or partial reply to any method but HEAD, the declared Content-Length must equal the
  // bytes actually written.
  if ((w.status() == 200 || w.status() == 206) && r.method != "HEAD" &&
      h.value("Content-Length") != std::to_string(w.body().size())) {
    std::abort();
  }
  // Many small ranges each add multipart framing, so a 206 body may be larger than the file. It is
  // bounded at 200 times the content plus 4096 bytes; a 10-byte file allows 6096.
  if (w.status() == 206 && w.body().size() > fields[7].size() * 200 + 4096) std::abort();

  // The Range field doubles as an arbitrary path. Cleaning must give a rooted path with no ".."
  // element and no trailing slash except for "/" itself.
  std::string cleaned = logs::cleanPath(fields[1]);
  if (cleaned.empty() || cleaned[0] != '/' || cleaned.find("/../") != std::string::npos ||
      cleaned.ends_with("/..") || (cleaned.size() > 1 && cleaned.back() == '/')) {
    std::abort();
  }
  (void)logs::listingLink(fields[2]);
  return 0;
}

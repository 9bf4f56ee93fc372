/*
 * Serves the upload route: GET returns the fixed form page, and POST reads a multipart form,
 * writes its "myFile" part into the working directory under the part's file name and starts a
 * build of that file. The project name is claimed in the log registry before any check. A scoped
 * guard gives the name back on each early return, and hands it to the build task only once the
 * file is written and closed.
 */
#include "build/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "build/build_task.h"
#include "build/project_name.h"
#include "logs/output_writer.h"
#include "platform/form/multipart.h"

namespace build {

using platform::http::Request;
using platform::http::ResponseWriter;

const std::string_view kUploadPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <meta http-equiv=\"X-UA-Compatible\" content=\"ie=edge\" />\n"
    "    <title>Upload File</title>\n"
    "</head>\n"
    "<body>\n"
    "<form enctype=\"multipart/form-data\" action=\"/upload\" method=\"post\">\n"
    "    <input type=\"file\" name=\"myFile\" />\n"
    "    <input type=\"submit\" value=\"upload\" />\n"
    "</form>\n"
    "</body>\n"
    "</html>";

namespace {

constexpr std::string_view kFileField = "myFile";
constexpr std::string_view kProjectExists = "Project already exists";

// Holds the claim on a project name until the build task takes it over.
class NameClaim {
 public:
  // The claim is made here; held_ stays false when another holder has the name, and then the
  // destructor releases nothing.
  explicit NameClaim(std::string name) : name_(std::move(name)) {
    held_ = logs::registry().claim(name_);
  }
  ~NameClaim() {
    if (held_) logs::registry().release(name_);
  }
  NameClaim(const NameClaim&) = delete;
  NameClaim& operator=(const NameClaim&) = delete;
  bool held() const { return held_; }
  // Stops the destructor from releasing, leaving the name to be released after the build.
  void handOver() { held_ = false; }

 private:
  std::string name_;
  bool held_ = false;
};

class Fd {
 public:
  // Closes the descriptor on scope exit, so each return after the open closes it.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

platform::Result<int> createStoredFile(const std::string& name) {
  // A name holding a NUL byte names no file; it is never passed on cut short.
  if (name.find('\0') != std::string::npos) return platform::fail(platform::sysError("open", name, EINVAL));
  // O_TRUNC empties a file already there, so a repeated upload replaces the old content. The 0666
  // mode is reduced by the process umask, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return platform::fail(platform::sysError("open", name, errno));
  return fd;
}

}  // namespace

void uploadHandler(ResponseWriter& w, Request& r) {
  // Methods are compared with case, so "get" or "HEAD" gets nothing written at all.
  if (r.method == "GET") {
    (void)w.write(kUploadPage);
  } else if (r.method == "POST") {
    uploadFile(w, r);
  }
}

void uploadFile(ResponseWriter& w, Request& r) {
  auto form = platform::form::readMultipartFormWithRetry(r, kUploadMaxMemoryBytes);
  if (!form) {
    platform::http::plainError(w, form.error().text(), 400);
    return;
  }
  const platform::form::FilePart* file = form->firstFile(kFileField);
  if (file == nullptr) {
    platform::http::plainError(w, platform::form::kErrNoSuchFile, 400);
    return;
  }

  const std::string& storedName = file->filename();
  // The project is the stored name without its archive suffix; "hello.tar.gz" gives "hello".
  std::string project = projectName(storedName);
  // The claim comes first, so that of two uploads of one project at the same
  // moment only one can pass the existence test and store its file.
  NameClaim claim(project);
  if (!claim.held() || !isAcceptable(project)) {
    platform::http::plainError(w, kProjectExists, 400);
    return;
  }

  {
    // Inside this block the descriptor is closed before startBuild is called.
    auto fd = createStoredFile(storedName);
    if (!fd) {
      platform::http::plainError(w, fd.error().text(), 500);
      return;
    }
    Fd stored(*fd);
    if (auto copied = file->copyTo(stored.get(), storedName); !copied) {
      platform::http::plainError(w, copied.error().text(), 500);
      return;
    }
  }

  claim.handOver();
  startBuild(storedName);

  // Headers go out in this order, and the Logfile value carries the raw project name while the
  // body link escapes it for HTML.
  platform::http::Headers& h = w.header();
  h.set("Content-Type", "text/html");
  h.set("Charset", "utf-8");
  h.set("Logfile", "/log/" + project);
  w.writeHeader(200);
  (void)w.write("<center><h3>Successfully Uploaded File</h3><br><a href=\"/log/" +
                platform::http::htmlEscape(project) + "\">View Log</a></center>");
}

}  // namespace build

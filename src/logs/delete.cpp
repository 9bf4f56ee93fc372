#include "logs/delete.h"

#include <unistd.h>

#include <string>

#include "platform/form/media_type.h"
#include "platform/form/multipart.h"
#include "platform/form/urlencoded.h"

namespace logs {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::size_t kMaxUrlencodedBodyBytes = 10u << 20;  // 10 MiB

// The whole body if it holds at most limit bytes; nothing when it is longer or
// cannot be read.
std::optional<std::string> readBodyUpTo(const Request& r, std::size_t limit) {
  std::string body;
  char buf[65536];
  while (true) {
    auto n = r.body->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    if (body.size() + *n > limit) return std::nullopt;
    body.append(buf, *n);
  }
}

// The first value of the form field "name", read once from the body and the query
// in the order the body's type gives.
std::string formName(const Request& r) {
  namespace form = platform::form;
  form::Values values;
  std::string type;
  if (auto mt = form::parseMediaType(r.header.value("Content-Type"))) type = mt->type;

  if (type == "application/x-www-form-urlencoded") {
    if (auto body = readBodyUpTo(r, kMaxUrlencodedBodyBytes)) form::parseUrlencoded(*body, values);
    form::parseUrlencoded(r.rawQuery, values);
  } else if (type == "multipart/form-data") {
    form::parseUrlencoded(r.rawQuery, values);
    if (auto f = form::readMultipartForm(r, form::kDefaultMaxMemoryBytes)) {
      for (const auto& kv : f->allValues()) values.push_back(kv);
    }
  } else {
    form::parseUrlencoded(r.rawQuery, values);
  }
  auto v = form::firstValue(values, "name");
  return v ? std::string(*v) : std::string();
}

bool isValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void removeFile(const std::string& path) {
  // A name holding NUL names no file; the failure is ignored like any other.
  if (path.find('\0') != std::string::npos) return;
  (void)::unlink(path.c_str());
}

}  // namespace

void deleteHandler(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    (void)w.write(kDeleteForm);
    return;
  }
  if (r.method != "POST") return;
  std::string name = formName(r);
  if (!isValidName(name)) {
    platform::http::plainError(w, "Invalid project name", 400);
    return;
  }
  removeFile("out/" + name + ".tar.gz");
  removeFile("out/" + name + ".log");
  (void)w.write("Deleted project " + name);
}

}  // namespace logs

// The route "/upload": the upload page, and the POST that stores one project
// archive in the working directory and starts its build.
//
// Handlers run on the request's own thread; any number may run at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/http/message.h"

namespace build {

// The file content an upload may hold in memory; more goes through a temporary
// file.
inline constexpr std::size_t kUploadMaxMemoryBytes = 100u << 20;  // 100 MiB

// The fixed upload page (426 bytes), a form that posts the field "myFile".
extern const std::string_view kUploadPage;

// GET: the upload page, status 200, no header set (the server sniffs
// "text/html; charset=utf-8"). POST: uploadFile. Any other method (compared with
// case): nothing is written.
void uploadHandler(platform::http::ResponseWriter& w, platform::http::Request& r);

// Reads the multipart form and takes the first file of "myFile"; refuses with
// 400 and the form reader's text, or 400 "Project already exists" when the
// project name is claimed by another upload, exists in the working directory or
// is reserved. Stores the file under its own name (created 0666, emptied if
// present); a failure to create or fill it is a 500 with the system error text
// ("open a.zip: permission denied"). Then starts the build with the stored
// name and replies 200 with the log link. The claim on the project name is
// released on every refusal here; after a started build the build task
// releases it.
void uploadFile(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace build

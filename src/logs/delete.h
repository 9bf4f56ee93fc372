// Deletion of a project's results: its result archive and persisted log.
#pragma once

#include <string_view>

#include "platform/http/message.h"

namespace logs {

// The deletion form sent for GET "/delete".
inline constexpr std::string_view kDeleteForm =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n\t<title>Delete Project</title>\n</head>\n"
    "<body>\n<form action=\"/delete\" method=\"post\">\n"
    "\t<input type=\"text\" name=\"name\" placeholder=\"Project Name\">\n"
    "\t<input type=\"submit\" value=\"Delete\">\n</form>\n</body>\n</html>";

// The handler of "/delete": GET sends the form; POST removes
// "out/<name>.tar.gz" and "out/<name>.log" for the form field "name"; any other
// method gets nothing written.
void deleteHandler(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace logs

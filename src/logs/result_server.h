// The result file server: lists the results folder "out" and sends its files.
#pragma once

#include <string>
#include <string_view>

#include "platform/fileserve/file_reply.h"
#include "platform/http/message.h"

namespace logs {

// The handler of every path under "/out/".
void serveResults(platform::http::ResponseWriter& w, platform::http::Request& r);

// Answers an open folder: its "index.html" when that opens, else 304 for an
// If-Modified-Since not earlier than the folder's time, else the listing with
// "Last-Modified". shownPath names the folder in the service log.
void serveFolder(platform::http::ResponseWriter& w, const platform::http::Request& r,
                 platform::fileserve::OpenFile& dir, std::string_view shownPath);

// The listing of the open folder dirfd: "<pre>\n", one link per entry sorted by
// name, "</pre>\n".
void dirList(platform::http::ResponseWriter& w, int dirfd, std::string_view shownPath);

// The link of one listing entry: name percent-encoded as a URL path, with "./" in
// front when the part before its first "/" holds ":".
std::string listingLink(std::string_view name);

// "/" + path cleaned: no empty, "." or ".." elements, never above the top, no
// trailing "/" ("/" for the top itself).
std::string cleanPath(std::string_view path);

}  // namespace logs

// Splitting and decoding of a request-target into the fields of Request.
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/http/message.h"

namespace platform::http {

// Fills r.target, r.path, r.rawPath and r.rawQuery from target, as sent with
// method. Fails on a target that is no valid origin, absolute or authority form
// (the latter for CONNECT only) or whose path holds a bad percent escape.
Result<void> parseRequestTarget(std::string_view method, std::string_view target, Request& r);

}  // namespace platform::http

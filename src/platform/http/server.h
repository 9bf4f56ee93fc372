// The HTTP/1.x server: one listener, one task per connection, one router as its
// only handler.
//
// Request headers are read asynchronously by a few event threads, so an idle
// keep-alive connection costs no thread. Each request's handler then runs on a
// worker thread of a growing pool and may block for as long as it likes (read a
// large body, stream a file to a slow peer); the connection's next request is read
// when it returns. There are no time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/message.h"

namespace platform::http {

// Resolves portText as getaddrinfo does (a number or a service name), listens on
// every local address (one dual-stack socket where the host allows it) and serves
// root until accepting fails for good. Passing accept failures are logged and
// retried with a growing wait. Returns only on failure, with the error text.
Result<void> listenAndServe(std::string_view portText, Handler root);

// As listenAndServe, but on the loopback address only; onListening receives the
// bound port (useful with portText "0") before the first accept.
Result<void> listenAndServeLoopback(std::string_view portText, Handler root,
                                    std::function<void(std::uint16_t)> onListening);

// Makes a write to a peer that went away fail with EPIPE instead of ending the
// process. A handler is installed rather than SIG_IGN, so child processes start
// with the default disposition. Call once at start-up.
void installSignalHandling();

}  // namespace platform::http

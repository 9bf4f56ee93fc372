// The access gate: HTTP Basic authentication against the credential file in
// front of a request handler.
//
// The returned handler may run on many request threads at once; it keeps no
// state between requests and reads ".pass" anew for each one.
#pragma once

#include "platform/http/message.h"

namespace auth {

// Wraps next. For each request: reads ".pass" with readpass() (its
// PassFileError leaves the handler uncaught, before any header is looked at);
// takes the credentials from the first "Authorization" header with
// parseBasicAuth(); always computes hashpass() of the given password (the empty
// one when there are no credentials); admits the request only when the user
// name matches byte for byte and the hashes are equal in a constant-time
// comparison. Admitted: next(w, r) with both unchanged. Refused, whatever the
// cause: "WWW-Authenticate: Basic realm="Restricted"" and the plain-text error
// "Unauthorized." with status 401. Nothing is logged.
platform::http::Handler authHandler(platform::http::Handler next);

}  // namespace auth

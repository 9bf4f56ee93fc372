// The service log: diagnostic lines on standard error, each led by the local date
// and time "YYYY/MM/DD HH:MM:SS ". Safe to call from any thread; each call is one
// write(2), so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace platform {

// Writes one entry; a trailing newline is added unless text already ends with one.
void serviceLog(std::string_view text);

}  // namespace platform

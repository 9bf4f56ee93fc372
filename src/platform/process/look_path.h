// Finding a program on the search path: the rules that decide which file a bare
// program name such as "sh" starts, kept apart from the file system so that they
// can be checked case by case.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::process {

// Answers whether candidate names a file that exists, is not a folder and may be
// executed by the service's user.
using ExecutableProbe = std::function<bool(const std::string& candidate)>;

// The real probe: stat() says it exists and is no folder, eaccess(X_OK) says the
// effective user may run it. A name holding a NUL byte names no file: false.
bool isExecutableFile(const std::string& candidate);

// Looks name (a bare program name without "/") up in pathValue, a PATH value.
// The value is split at every ":"; an empty entry stands for the current folder
// "."; each candidate is the entry joined with name and cleaned lexically. An
// empty value has no entries. The first candidate the probe accepts wins.
// Errors (name shown in double quotes):
//   exec: "sh": executable file not found in $PATH
//   exec: "sh": cannot run executable found relative to current directory
//     (the winner came from an empty entry or one not starting with "/")
Result<std::string> lookPath(std::string_view name, std::string_view pathValue,
                             const ExecutableProbe& probe);

// lookPath over the service's own PATH with the real probe; PATH unset counts
// as empty.
Result<std::string> lookPath(std::string_view name);

// Lexical clean of a "/"-separated path: repeated "/" merged, "." elements
// dropped, ".." removed with the element before it (kept at the start of a
// relative path, dropped after the root); an empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace platform::process

// Project names: the one rule that turns an uploaded file's name into the name of
// its project, and the test that decides whether an upload may take that name.
//
// Any thread may call these functions.
#pragma once

#include <string>
#include <string_view>

namespace build {

// The project of fileName (a single path element, or "/"): one extension of any
// kind is removed (from the last "." to the end, unless a "/" comes after that
// "."), then one ".tar" if what remains ends with it. Never fails:
// "hello.tar.gz" -> "hello", "lib-1.2.tar.xz" -> "lib-1.2", ".hidden" -> "",
// "hello" -> "hello", "hello.TAR.GZ" -> "hello.TAR".
std::string projectName(std::string_view fileName);

// True for the names an upload may never take: "", ".", "..", "out", "kilnyard"
// and ".pass" (compared exactly, with case).
bool isReserved(std::string_view project);

// The acceptance test: false when something of that name exists in the working
// directory (status query following links; a dangling link does not count, and a
// name holding a NUL byte names nothing) or the name is reserved.
bool isAcceptable(std::string_view project);

}  // namespace build

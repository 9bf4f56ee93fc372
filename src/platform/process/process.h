// Running a program to its end with its output captured: standard input from
// the null device, standard output and standard error joined into one pipe whose
// bytes are handed to a sink as they arrive. Knows nothing of what the program
// is for.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform::process {

// Receives each piece of output the moment it is read. Called on the capture
// thread, one call at a time; must not throw.
using OutputSink = std::function<void(std::string_view chunk)>;

struct Command {
  std::string path;               // the program file that is started
  std::vector<std::string> argv;  // argv[0] included
  std::string dir;                // working folder; empty keeps the service's own
  std::vector<std::string> env;   // "NAME=value" entries, passed as given
};

// The service's own environment with PWD set to dir: a PWD it had is replaced,
// and where a name occurs twice the later value wins (at the place of the first).
std::vector<std::string> environmentWithPwd(std::string_view dir);

// Keeps one entry per name, the later value at the place of the first.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& env);

// dir made absolute against the current folder and cleaned lexically.
Result<std::string> absolutePath(std::string_view dir);

// Starts cmd and waits until it has ended and its output pipe has reached end of
// input (every process that inherited the write end closed it). The child gets
// exactly the descriptors 0 (/dev/null), 1 and 2 (the pipe), the default action
// for every signal and an empty signal mask. Output goes to sink in pieces of at
// most 1 MiB (the pipe is enlarged to 1 MiB where the system allows), read on a
// thread of its own.
// Errors, in the order they are checked:
//   "chdir <dir>: <reason>"       dir is missing or its status cannot be queried
//   "fork/exec <path>: <reason>"  the program cannot be started (also a dir that
//                                 exists but cannot be entered, and NUL bytes)
//   "pipe2: <reason>", "wait: <reason>"
//   "exit status N"               it ended with a non-zero status
//   "signal: <description>"       it was ended by a signal, plus " (core dumped)"
//   "read pipe: <reason>"         status 0 but reading its output failed
Result<void> run(const Command& cmd, const OutputSink& sink);

}  // namespace platform::process

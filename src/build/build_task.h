// The build task: one accepted upload becomes a build result (unpack, run
// build.sh, pack, persist the log), reporting each step as one line of the
// project's build log.
#pragma once

#include <string>

namespace build {

// Runs the whole task for the stored upload named storedFileName (a single path
// element in the working directory). Never throws; reports only to the build log.
// Releases the upload's claim on the project name once the project folder exists
// or the task has ended.
void extractandbuild(std::string storedFileName);

// Starts extractandbuild on a thread of its own and returns at once.
void startBuild(std::string storedFileName);

}  // namespace build

#include "build/build_task.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "build/pack.h"
#include "build/project_name.h"
#include "build/unpack.h"
#include "logs/output_writer.h"
#include "platform/core/error.h"
#include "platform/process/look_path.h"
#include "platform/process/process.h"

namespace build {
namespace {

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Removes a file, or an empty folder of that name, as one operation; when both
// ways fail the error is the one that explains why: rmdir() reports "not a
// directory" for every plain file, so that error is never the one shown.
platform::Result<void> removeFile(const std::string& name) {
  if (holdsNul(name)) return platform::fail(platform::sysError("remove", name, EINVAL));
  if (::unlink(name.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(name.c_str()) == 0) return {};
  if (errno != ENOTDIR) err = errno;
  return platform::fail(platform::sysError("remove", name, err));
}

// chmod() follows a symbolic link and is not reduced by the file-creation mask.
platform::Result<void> makeExecutable(const std::string& path) {
  if (holdsNul(path)) return platform::fail(platform::sysError("chmod", path, EINVAL));
  if (::chmod(path.c_str(), 0777) != 0) {
    return platform::fail(platform::sysError("chmod", path, errno));
  }
  return {};
}

// Runs "sh build.sh" in the project folder, every piece of its output going to
// the log the moment it is read.
platform::Result<void> runScript(const std::string& project, const std::shared_ptr<logs::Log>& log) {
  namespace proc = platform::process;
  auto sh = proc::lookPath("sh");
  if (!sh) return platform::fail(sh.error());
  auto folder = proc::absolutePath(project);
  if (!folder) return platform::fail(folder.error());
  proc::Command cmd{*sh, {"sh", "build.sh"}, project, proc::environmentWithPwd(*folder)};
  return proc::run(cmd, [&log](std::string_view chunk) { logs::registry().append(log, chunk); });
}

// Removes the project folder tree, never following a symbolic link; the outcome
// is not reported. A name holding NUL names no folder, so there is nothing to do.
void removeFolder(const std::string& project) {
  if (project.empty() || project == "." || project == ".." || holdsNul(project)) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(project), ec);
}

// Releases the upload's claim on the project name exactly once: right after
// unpacking, or when the task leaves early by any other way.
class ClaimRelease {
 public:
  explicit ClaimRelease(std::string project) : project_(std::move(project)) {}
  ~ClaimRelease() { now(); }
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  void now() {
    if (done_) return;
    done_ = true;
    logs::registry().release(project_);
  }

 private:
  std::string project_;
  bool done_ = false;
};

// Removes the project folder when the task ends after a successful unpack,
// whichever way it ends.
class FolderRemoval {
 public:
  explicit FolderRemoval(const std::string& project) : project_(project) {}
  ~FolderRemoval() { removeFolder(project_); }
  FolderRemoval(const FolderRemoval&) = delete;
  FolderRemoval& operator=(const FolderRemoval&) = delete;

 private:
  const std::string& project_;
};

void runTask(const std::string& stored) {
  const std::string project = projectName(stored);
  ClaimRelease claim(project);
  logs::outputwriter& registry = logs::registry();
  const std::shared_ptr<logs::Log> log = registry.create(project);
  auto say = [&](std::string line) {
    line.push_back('\n');
    registry.append(log, line);
  };

  auto unpacked = unpackArchive(stored, project);
  claim.now();
  if (!unpacked) {
    say("Could not extract archive: " + unpacked.error().text() + " Unable to build; exiting");
    return;
  }
  say("Archive extracted");
  FolderRemoval cleanup(project);

  if (auto removed = removeFile(stored); !removed) {
    say("Could not remove archive: " + removed.error().text() + "... Continuing anyway");
  } else {
    say("Archive removed");
  }

  if (auto made = makeExecutable(project + "/build.sh"); !made) {
    say("build.sh could not be made exceutable: " + made.error().text() +
        " Unable to build; exiting");
    return;
  }
  say("build.sh made executable");

  if (auto ran = runScript(project, log); !ran) {
    say("build.sh failed to execute: " + ran.error().text() + " Unable to build; exiting");
    return;
  }
  say("build.sh executed");

  const std::string result = "out/" + project + ".tar.gz";
  if (auto packed = packArchive({project}, result); !packed) {
    say("Build files could not be archived :" + packed.error().text() +
        " Unable to make build files available; exiting");
    return;
  }
  say("Build files archived and moved into /out/" + project + ".tar.gz");

  // A log that cannot be persisted stays readable in the registry.
  (void)registry.archive(project);
}

}  // namespace

void extractandbuild(std::string storedFileName) {
  try {
    runTask(storedFileName);
  } catch (...) {
    // The task reports only to its log; whatever escaped (memory exhaustion)
    // ends this task and nothing else.
  }
}

void startBuild(std::string storedFileName) {
  try {
    std::thread(extractandbuild, storedFileName).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the build runs on the caller's instead, so an
    // accepted upload is never dropped.
    extractandbuild(storedFileName);
  }
}

}  // namespace build

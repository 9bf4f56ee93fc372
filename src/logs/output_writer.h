// The build log registry: one per process, a map from project name to the live log
// of that project's latest build. Build tasks create and append; the log viewer
// (ServeHTTP, the handler of "/log/") reads; archive() persists a finished log to
// "out/<name>.log" and drops the entry.
//
// Locking: mu_ (the registry lock, the service's only lock) guards the map, the
// content of every Log (also of logs already replaced in the map) and the set of
// claimed project names. It is never held while writing to a peer or while waiting
// on a build's output. All member functions are safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/message.h"

namespace logs {

// A byte buffer that only grows at its end. Its content is reached only through
// the registry, under the registry lock.
class Log;

class outputwriter {
 public:
  outputwriter();
  ~outputwriter();
  outputwriter(const outputwriter&) = delete;
  outputwriter& operator=(const outputwriter&) = delete;

  // Stores a new, empty log under name, replacing any entry of that name, and
  // returns it. The caller keeps the returned reference for its whole build.
  std::shared_ptr<Log> create(const std::string& name);

  // Appends bytes at the end of log, whether or not it is still in the map.
  void append(const std::shared_ptr<Log>& log, std::string_view bytes);

  // Writes the log stored under name to "out/<name>.log" and removes the entry.
  // Fails (and keeps the entry) when the file cannot be opened, written or closed.
  platform::Result<void> archive(const std::string& name);

  // The log viewer: the handler of every path under "/log/".
  void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Claims on project names, taken by an upload together with its acceptance test
  // and released by the build task once the project folder exists or the task has
  // ended, so two builds never share a folder. claim() returns false when the
  // name is already claimed.
  bool claim(const std::string& name);
  void release(const std::string& name);

  // The bytes of the live log stored under name, if there is an entry (for tests
  // and the viewer).
  std::optional<std::string> snapshot(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Log>> logs_;  // guarded by mu_
  std::set<std::string> claims_;                      // guarded by mu_
};

// The process's one registry.
outputwriter& registry();

}  // namespace logs

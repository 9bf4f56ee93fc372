/*
 * Implements the project-name rule: one extension, then one lowercase ".tar", is cut from an
 * upload's file name. A name is then accepted only if it is not reserved and nothing of that name
 * can be found in the working directory.
 */
#include "build/project_name.h"

#include <sys/stat.h>

#include <array>

namespace build {

// Scans backwards for the last dot, giving up at a "/". For example "x.tar.TAR" first loses
// ".TAR", leaving "x.tar", which then loses ".tar", giving "x".
std::string projectName(std::string_view fileName) {
  std::string_view rest = fileName;
  for (std::size_t i = fileName.size(); i-- > 0;) {
    if (fileName[i] == '/') break;
    if (fileName[i] == '.') {
      rest = fileName.substr(0, i);
      break;
    }
  }
  if (rest.ends_with(".tar")) rest.remove_suffix(4);
  return std::string(rest);
}

bool isReserved(std::string_view project) {
  static constexpr std::array<std::string_view, 6> kReserved = {"", ".", "..", "out", "kilnyard",
                                                                 ".pass"};
  for (std::string_view r : kReserved) {
    if (project == r) return true;
  }
  return false;
}

bool isAcceptable(std::string_view project) {
  // The whole name or nothing: a name cut at a NUL byte would test another file.
  if (project.find('\0') == std::string_view::npos) {
    std::string path(project);
    struct stat st;
    // stat follows links, so a live link blocks the name while a dangling one does not.
    if (::stat(path.c_str(), &st) == 0) return false;
  }
  return !isReserved(project);
}

}  // namespace build

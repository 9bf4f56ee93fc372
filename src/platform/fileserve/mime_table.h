// The MIME type table: a file name extension (".gz", with its dot) to a media type.
// Built-in entries first, then the host's shared MIME-info globs2 file, or, when
// none can be read, the host's mime.types files.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::fileserve {

class MimeTable {
 public:
  // Only the built-in entries.
  MimeTable();

  // Adds entries from the first readable globs2 file of globs2Paths; if none can be
  // read, from every readable file of mimeTypesPaths in order.
  void loadHost(const std::vector<std::string>& globs2Paths,
                const std::vector<std::string>& mimeTypesPaths);

  // The type of ext (".html"), tried as is, then in lower case; "" when unknown.
  std::string lookup(std::string_view ext) const;

  // Reads one globs2 file; false when it cannot be opened.
  bool loadGlobs2(const std::string& path);
  // Reads one mime.types file; false when it cannot be opened.
  bool loadMimeTypes(const std::string& path);

 private:
  void set(const std::string& ext, std::string type);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The process's table from the host's standard locations, loaded at first use.
const MimeTable& mimeTable();

// The type for the extension of name's last element, "" when unknown.
std::string typeByExtension(std::string_view name);

// The part of name's last element from its last "." on, "" without one.
std::string_view extension(std::string_view name);

}  // namespace platform::fileserve

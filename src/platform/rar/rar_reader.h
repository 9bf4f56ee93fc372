// A RAR archive reader (layouts 1.5-4 and 5) over libarchive, reading on through
// the volumes that lie beside the first one. libarchive does not tell which
// system made an entry and rewrites Windows attributes into Unix modes, so the
// block headers of every volume are also walked here to recover, per entry, the
// creator system and the attributes as stored.
//
// A RarReader belongs to one thread at a time; separate readers share nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform::rar {

enum class HostOs { windows, unix, other, unknown };
enum class EntryKind { file, folder, symlink };

struct RarEntry {
  std::string name;  // "/"-separated, as libarchive decodes it
  EntryKind kind = EntryKind::file;
  // The creator system and the stored attributes, from the entry's own block
  // header; unknown when the headers could not be walked (encrypted headers, an
  // archive behind a self-extractor), and then attributes holds libarchive's mode.
  HostOs host = HostOs::unknown;
  std::uint32_t attributes = 0;
  std::uint32_t libarchiveMode = 0;  // libarchive's reading of the mode, type bits included
};

// The volume files of the archive whose first volume is source, source first:
// "name.partN.rar" counts N up with the same digit width; any other "name.rar" is
// followed by "name.r00", "name.r01", ... Only files that exist are listed.
std::vector<std::string> volumeNames(std::string_view source);

class RarReader {
 public:
  ~RarReader();
  // Opens source and its further volumes and reads the first entry's header.
  // Errors carry libarchive's text ("Failed to open 'x.rar'", "Unrecognized
  // archive format", ...).
  static Result<std::unique_ptr<RarReader>> open(std::string_view source);

  // The next entry; nullopt at the end of the archive.
  Result<std::optional<RarEntry>> next();
  // Content of the current entry; 0 at its end. Errors carry libarchive's text
  // (damaged data, checksum errors, encrypted content).
  Result<std::size_t> read(char* buf, std::size_t n);

  struct Impl;

 private:
  explicit RarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::rar

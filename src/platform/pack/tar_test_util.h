// Test helper: reads a tar stream back with libarchive, the way users' tools
// would, into plain entries a test can compare.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::pack::testutil {

struct ReadEntry {
  std::string name, linkname, uname, gname, content;
  std::int64_t size = 0, mtime = 0;
  std::int64_t uid = 0, gid = 0;
  unsigned mode = 0;  // full st_mode as libarchive reports it
  unsigned devmajor = 0, devminor = 0;
};

// Reads every entry of an archive already opened on a, then frees a.
inline std::vector<ReadEntry> readEntries(archive* a) {
  std::vector<ReadEntry> out;
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadEntry x;
    x.name = archive_entry_pathname(e);
    if (const char* l = archive_entry_symlink(e)) x.linkname = l;
    if (const char* u = archive_entry_uname(e)) x.uname = u;
    if (const char* g = archive_entry_gname(e)) x.gname = g;
    x.size = archive_entry_size(e);
    x.mtime = archive_entry_mtime(e);
    x.uid = archive_entry_uid(e);
    x.gid = archive_entry_gid(e);
    x.mode = archive_entry_mode(e);
    x.devmajor = archive_entry_rdevmajor(e);
    x.devminor = archive_entry_rdevminor(e);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.content.append(buf, n);
    out.push_back(x);
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// A plain tar stream held in memory.
inline std::vector<ReadEntry> readTar(const std::string& tar) {
  // Pax names are UTF-8; libarchive converts them to the locale's character set.
  setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, tar.data(), tar.size()), ARCHIVE_OK);
  return readEntries(a);
}

// A .tar.gz file.
inline std::vector<ReadEntry> readTarGzFile(const std::string& path) {
  setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK);
  return readEntries(a);
}

}  // namespace platform::pack::testutil

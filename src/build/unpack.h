// Unpacking of uploaded project archives into project folders.
//
// The archive format is chosen by the source's file name alone (case-sensitive
// endings: .tar.br/.tbr, .tar.bz2/.tbz2, .tar.gz/.tgz, .tar.lz4/.tlz4,
// .tar.sz/.tsz, .tar.xz/.txz, .tar.zst, .rar, .tar, .zip). Entries land exactly
// under their own names inside the destination; nothing is ever written outside
// it, through a symbolic link, or over an existing file. Entries that would land
// outside, or pass through a symbolic link, are skipped with one service-log line
// each. Times and owners are not restored; permission bits are.
//
// Several unpackings may run at the same time, each into its own destination.
#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace build {

// Unpacks the archive file source into the folder destination (made with its
// parents, bits 0755 less the creation mask, when nothing exists there). Both
// paths are relative to the working directory, or absolute. What was unpacked
// before a failure stays in place. Error texts, each layer put in front with ": ":
//   "format unrecognized by filename: <source>"
//   "format specified by source filename is not an archive format: <source> (<id>)"
//   "preparing destination: <path>: making directory: mkdir <path>: <reason>"
//   tar: "opening source archive: ...", "opening tar archive for reading: wrapping
//        file reader: ...", "reading file in tar archive: <entry error>"
//   zip: "opening source file: ...", "statting source file: ...", "opening zip
//        archive for reading: creating reader: ...", "reading file in zip archive: ..."
//   rar: "opening rar archive for reading: ...", "reading file in rar archive: ..."
// Entry errors name the target path P: "file already exists: P", "P: creating new
// file: open P: <reason>", "P: writing file: <read or write error>", and so on.
platform::Result<void> unpackArchive(std::string_view source, std::string_view destination);

}  // namespace build

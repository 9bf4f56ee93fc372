// Packing of a finished project into its result archive: a gzip-compressed tar
// stream of every folder, file, link, device and FIFO below the sources.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace build {

// Packs each source (a path relative to the working directory, usually the one
// project folder "<project>") into a new archive at destination (usually
// "out/<project>.tar.gz"). Entries are named from the source's last element: "hello/",
// "hello/build.sh", "hello/src/", ... in walk order (a folder before its contents,
// names in byte order); symbolic links are stored as links and never followed; the
// destination and the folders holding it get no entry.
//
// Errors (E):
//   "file already exists: <destination>"             anything is there, or stat fails
//   "making folder for destination: <dir>: making directory: mkdir <path>: <reason>"
//   "creating <destination>: open <destination>: <reason>"
//   "walking <source>: <W>"                          W as below
//   "finishing <destination>: <error>"               the end of the archive or its
//                                                    close failed
// W is one of "<source>: stat: stat <source>: <reason>", "traversing <P>: lstat <P>:
// <reason>", "traversing <P>: open <P>: <reason>", "<P>: opening: open <P>: <reason>"
// or "<P>: writing: <entry error>", where the entry error is "<P>: readlink: ...",
// "<name>: making header: sockets are not supported", "<name>: writing header: ..."
// or "<name>: copying contents: ..." (also when the file grew or shrank meanwhile).
//
// Nothing is cleaned up after a failure: a created destination stays as written.
// Any thread may call it; packings into different destinations run independently.
platform::Result<void> packArchive(const std::vector<std::string>& sources,
                                   const std::string& destination);

}  // namespace build

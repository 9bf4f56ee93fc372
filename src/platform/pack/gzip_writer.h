// A gzip writer that compresses on several processors at once and still produces
// one ordinary gzip member: header 1f 8b 08 00, time 0, extra flags 0, system 255,
// one raw deflate stream at level 5, CRC-32 and length modulo 2^32.
//
// The input is cut into blocks of 1 MiB. Each block is compressed on its own with
// the last 16 KiB of the block before it as preset dictionary and ends with a sync
// flush (the last one finishes the stream), so the compressed blocks join into one
// deflate stream when written in order. Compression threads start only once a
// second block is needed, at most one per processor, together with one thread that
// writes the compressed blocks in order; so the caller's own work (walking, reading)
// goes on while blocks are compressed and written. A fixed number of blocks (four
// per compression thread) is in flight, so memory stays bounded whatever the input
// size. A stream of less than 1 MiB is compressed and written on the calling thread;
// a write error of the writing thread is reported by a later write() or finish().
//
// The workers coordinate through atomics only (no mutex). One writer belongs to one
// thread at a time; the file descriptor stays the caller's.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/pack/tar_writer.h"

namespace platform::pack {

class GzipWriter : public ByteSink {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;
  static constexpr std::size_t kDictionarySize = 16 << 10;
  static constexpr int kLevel = 5;

  // fd is written to and not closed; path names it in error texts ("write <path>:
  // <reason>"). threads 0 means one per processor.
  GzipWriter(int fd, std::string path, unsigned threads = 0);
  // Stops the workers; data not yet finished is dropped.
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Takes uncompressed bytes. Fails with the write error of the file
  // ("write <path>: <reason>") or "compressing: <zlib message>"; after a failure
  // every later call fails the same way.
  Result<void> write(std::string_view data) override;

  // Compresses what is left, writes the trailer and returns; the file stays open.
  Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pack

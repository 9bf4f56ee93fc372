#include "platform/pack/gzip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace platform::pack {
namespace {

constexpr std::uint64_t kStop = UINT64_MAX;

// One raw deflate stream, reused block after block.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, GzipWriter::kLevel, Z_DEFLATED, -MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses input into out (replacing it), primed with dict, ended with a sync
  // flush or, for the last block, the end of the stream.
  Result<void> block(std::string_view dict, std::string_view input, bool last,
                     std::string& out) {
    if (!ok_) return fail("compressing: out of memory");
    if (deflateReset(&z_) != Z_OK) return fail("compressing: reset failed");
    if (!dict.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dict.data()),
                             static_cast<uInt>(dict.size())) != Z_OK) {
      return fail("compressing: setting dictionary failed");
    }
    out.resize(deflateBound(&z_, input.size()) + 64);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    std::size_t used = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(out.size() - used);
      int ret = deflate(&z_, flush);
      used = out.size() - z_.avail_out;
      if (ret == Z_STREAM_ERROR) return fail("compressing: stream error");
      if (last ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
    }
    out.resize(used);
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

struct Slot {
  std::string input;
  std::string dict;
  std::string output;
  bool last = false;
  uLong crc = 0;
  std::optional<Error> error;
  // Index + 1 of the job whose input the slot holds, or kStop to end the workers.
  std::atomic<std::uint64_t> filled{0};
  // Index + 1 of the job whose output the slot holds.
  std::atomic<std::uint64_t> done{0};
};

Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

struct GzipWriter::Impl {
  int fd;
  std::string path;
  unsigned threads;

  std::string current;  // the block being filled
  std::string tail;     // the last 16 KiB of the block before it
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t length = 0;
  bool headerWritten = false;
  bool finished = false;
  std::optional<Error> error;
  std::unique_ptr<Deflater> inlineDeflater;  // for blocks compressed on this thread
  std::string inlineOut;

  // Blocks handed to the workers: job i lives in slots[i % slots.size()].
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::thread> workers;
  std::atomic<std::uint64_t> nextJob{0};
  std::uint64_t jobsFilled = 0;
  std::uint64_t jobsWritten = 0;

  Impl(int f, std::string p, unsigned t) : fd(f), path(std::move(p)), threads(t) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  }

  ~Impl() { stopWorkers(); }

  void stopWorkers() {
    for (auto& s : slots) {
      s->filled.store(kStop, std::memory_order_release);
      s->filled.notify_all();
    }
    for (auto& w : workers) w.join();
    workers.clear();
  }

  void work() {
    Deflater d;
    for (;;) {
      std::uint64_t job = nextJob.fetch_add(1, std::memory_order_relaxed);
      Slot& s = *slots[job % slots.size()];
      for (;;) {
        std::uint64_t v = s.filled.load(std::memory_order_acquire);
        if (v == kStop) return;
        if (v == job + 1) break;
        s.filled.wait(v, std::memory_order_acquire);
      }
      auto r = d.block(s.dict, s.input, s.last, s.output);
      if (!r) s.error = std::move(r.error());
      s.crc = crc32(0, reinterpret_cast<const Bytef*>(s.input.data()),
                    static_cast<uInt>(s.input.size()));
      s.done.store(job + 1, std::memory_order_release);
      s.done.notify_all();
    }
  }

  Result<void> emit(std::string_view compressed) {
    if (!headerWritten) {
      static const char kHeader[10] = {31, static_cast<char>(139), 8, 0, 0, 0, 0, 0, 0,
                                       static_cast<char>(255)};
      if (auto r = writeAll(fd, path, std::string_view(kHeader, sizeof kHeader)); !r) {
        return r;
      }
      headerWritten = true;
    }
    return writeAll(fd, path, compressed);
  }

  void account(std::string_view input, uLong blockCrc) {
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(input.size()));
    length += input.size();
  }

  // Writes the oldest job handed out, waiting for it when wait is set; returns
  // false when it was not ready.
  Result<bool> writeOldest(bool wait) {
    Slot& s = *slots[jobsWritten % slots.size()];
    for (;;) {
      std::uint64_t v = s.done.load(std::memory_order_acquire);
      if (v == jobsWritten + 1) break;
      if (!wait) return false;
      s.done.wait(v, std::memory_order_acquire);
    }
    if (s.error) return std::unexpected(*s.error);
    account(s.input, s.crc);
    if (auto r = emit(s.output); !r) return std::unexpected(r.error());
    ++jobsWritten;
    return true;
  }

  // Compresses the current block, on this thread when no workers are needed.
  Result<void> dispatch(bool last) {
    if (threads == 1 || (last && workers.empty())) {
      if (!inlineDeflater) inlineDeflater = std::make_unique<Deflater>();
      if (auto r = inlineDeflater->block(tail, current, last, inlineOut); !r) return r;
      account(current, crc32(0, reinterpret_cast<const Bytef*>(current.data()),
                             static_cast<uInt>(current.size())));
      if (auto r = emit(inlineOut); !r) return r;
      saveTail(current);
      current.clear();
      return {};
    }
    if (workers.empty()) {
      slots.resize(2 * threads);
      for (auto& s : slots) s = std::make_unique<Slot>();
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }
    // The ring is full: the slot's previous job must be written before its reuse.
    while (jobsFilled - jobsWritten >= slots.size()) {
      if (auto r = writeOldest(/*wait=*/true); !r) return std::unexpected(r.error());
    }
    Slot& s = *slots[jobsFilled % slots.size()];
    s.input.swap(current);
    current.clear();
    s.dict = tail;
    s.last = last;
    s.error.reset();
    saveTail(s.input);
    s.filled.store(jobsFilled + 1, std::memory_order_release);
    s.filled.notify_all();
    ++jobsFilled;
    while (jobsWritten < jobsFilled) {
      auto r = writeOldest(/*wait=*/false);
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
    }
    return {};
  }

  void saveTail(const std::string& block) {
    std::size_t n = std::min(block.size(), kDictionarySize);
    tail.assign(block, block.size() - n, n);
  }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      // A full block waits until more input comes, so that a stream of one block is
      // compressed on this thread.
      if (current.size() == kBlockSize) {
        if (auto r = dispatch(/*last=*/false); !r) return r;
      }
      if (current.capacity() < kBlockSize) current.reserve(kBlockSize);
      std::size_t n = std::min(data.size(), kBlockSize - current.size());
      current.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    return {};
  }

  Result<void> finish() {
    if (auto r = dispatch(/*last=*/true); !r) return r;
    while (jobsWritten < jobsFilled) {
      if (auto r = writeOldest(/*wait=*/true); !r) return std::unexpected(r.error());
    }
    stopWorkers();
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return writeAll(fd, path,
                    std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
  }
};

GzipWriter::GzipWriter(int fd, std::string path, unsigned threads)
    : impl_(std::make_unique<Impl>(fd, std::move(path), threads)) {}

GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::write(std::string_view data) {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (impl_->finished) return fail("compressing: stream is finished");
  auto r = impl_->write(data);
  if (!r) impl_->error = r.error();
  return r;
}

Result<void> GzipWriter::finish() {
  if (impl_->error) return std::unexpected(*impl_->error);
  if (impl_->finished) return {};
  impl_->finished = true;
  auto r = impl_->finish();
  if (!r) impl_->error = r.error();
  return r;
}

}  // namespace platform::pack

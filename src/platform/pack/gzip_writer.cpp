#include "platform/pack/gzip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace platform::pack {
namespace {

constexpr std::uint64_t kStop = UINT64_MAX;

// Compressed bytes: a buffer that keeps its room from block to block and, unlike a
// string, never clears the room it is about to be written over.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;

  // Makes room for n bytes, keeping the first size ones.
  void reserve(std::size_t n) {
    if (n <= capacity) return;
    std::unique_ptr<char[]> fresh(new char[n]);
    if (size > 0) std::memcpy(fresh.get(), data.get(), size);
    data = std::move(fresh);
    capacity = n;
  }
  std::string_view view() const { return {data.get(), size}; }
};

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
                     Buffer& out) {
    if (!ok_) return fail("compressing: out of memory");
    if (deflateReset(&z_) != Z_OK) return fail("compressing: reset failed");
    if (!dict.empty() &&
        deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(dict.data()),
                             static_cast<uInt>(dict.size())) != Z_OK) {
      return fail("compressing: setting dictionary failed");
    }
    out.size = 0;
    out.reserve(deflateBound(&z_, input.size()) + 64);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (out.size == out.capacity) out.reserve(out.capacity * 2);
      z_.next_out = reinterpret_cast<Bytef*>(out.data.get() + out.size);
      z_.avail_out = static_cast<uInt>(out.capacity - out.size);
      int ret = deflate(&z_, flush);
      out.size = out.capacity - z_.avail_out;
      if (ret == Z_STREAM_ERROR) return fail("compressing: stream error");
      if (last ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
    }
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

struct Slot {
  std::string input;
  std::string dict;
  Buffer output;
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
  // Owned by the writing thread while it runs, by the caller otherwise.
  uLong crc = crc32(0, nullptr, 0);
  std::uint64_t length = 0;
  bool headerWritten = false;
  bool finished = false;
  std::optional<Error> error;
  std::unique_ptr<Deflater> inlineDeflater;  // for blocks compressed on this thread
  Buffer inlineOut;

  // Blocks handed to the workers: job i lives in slots[i % slots.size()]. The
  // caller fills, the workers compress, the writing thread writes in order; so
  // the caller's walk and reads, the compression and the writes all go on at once.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::thread> workers;
  std::thread writer;
  std::atomic<std::uint64_t> nextJob{0};
  std::uint64_t jobsFilled = 0;
  // Jobs written (or, after a failure, passed over) by the writing thread.
  std::atomic<std::uint64_t> jobsWritten{0};
  // Set once writeError holds the failure that stopped the writing thread's
  // writes; writeError is not touched after that.
  std::atomic<bool> writeFailed{false};
  std::optional<Error> writeError;

  Impl(int f, std::string p, unsigned t) : fd(f), path(std::move(p)), threads(t) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  }

  ~Impl() { stopThreads(); }

  void stopThreads() {
    for (auto& s : slots) {
      s->filled.store(kStop, std::memory_order_release);
      s->filled.notify_all();
    }
    for (auto& w : workers) w.join();
    workers.clear();
    // The workers are gone, so nothing else stores to done any more.
    for (auto& s : slots) {
      s->done.store(kStop, std::memory_order_release);
      s->done.notify_all();
    }
    if (writer.joinable()) writer.join();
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

  // The writing thread: writes the jobs in order as they are compressed and
  // frees their slots; after a failure it only frees them.
  void writeJobs() {
    for (std::uint64_t job = 0;; ++job) {
      Slot& s = *slots[job % slots.size()];
      for (;;) {
        std::uint64_t v = s.done.load(std::memory_order_acquire);
        if (v == kStop) return;
        if (v == job + 1) break;
        s.done.wait(v, std::memory_order_acquire);
      }
      if (!writeFailed.load(std::memory_order_relaxed)) {
        Result<void> r = s.error ? Result<void>(std::unexpected(*s.error)) : Result<void>();
        if (r) {
          account(s.input, s.crc);
          r = emit(s.output.view());
        }
        if (!r) {
          writeError = std::move(r.error());
          writeFailed.store(true, std::memory_order_release);
        }
      }
      jobsWritten.store(job + 1, std::memory_order_release);
      jobsWritten.notify_all();
    }
  }

  Result<void> writeFailure() {
    if (writeFailed.load(std::memory_order_acquire)) return std::unexpected(*writeError);
    return {};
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

  // Waits until at most `pending` handed-out jobs are not yet written.
  void waitWritten(std::uint64_t pending) {
    for (;;) {
      std::uint64_t v = jobsWritten.load(std::memory_order_acquire);
      if (jobsFilled - v <= pending) return;
      jobsWritten.wait(v, std::memory_order_acquire);
    }
  }

  // Compresses the current block, on this thread when no workers are needed.
  Result<void> dispatch(bool last) {
    if (threads == 1 || (last && workers.empty())) {
      if (!inlineDeflater) inlineDeflater = std::make_unique<Deflater>();
      if (auto r = inlineDeflater->block(tail, current, last, inlineOut); !r) return r;
      account(current, crc32(0, reinterpret_cast<const Bytef*>(current.data()),
                             static_cast<uInt>(current.size())));
      if (auto r = emit(inlineOut.view()); !r) return r;
      saveTail(current);
      current.clear();
      return {};
    }
    if (workers.empty()) {
      slots.resize(kSlotsPerThread * threads);
      for (auto& s : slots) s = std::make_unique<Slot>();
      writer = std::thread([this] { writeJobs(); });
      for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { work(); });
    }
    if (auto r = writeFailure(); !r) return r;
    // The ring is full: the slot's previous job must be written before its reuse.
    waitWritten(slots.size() - 1);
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
    waitWritten(0);
    stopThreads();
    if (auto r = writeFailure(); !r) return r;
    unsigned char trailer[8];
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
      trailer[4 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    return writeAll(fd, path,
                    std::string_view(reinterpret_cast<const char*>(trailer), sizeof trailer));
  }

  // Blocks in flight per compression thread: enough that the workers always find
  // a filled block while the caller is busy walking and reading.
  static constexpr unsigned kSlotsPerThread = 4;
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

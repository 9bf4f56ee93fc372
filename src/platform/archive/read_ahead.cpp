// readAhead: one producer thread and the reader share a ring of chunk slots.
// The two counters below are the only shared state; the producer fills the slot
// at filled_ and publishes it by counting up, the reader empties the slot at
// taken_ and frees it by counting up. Each side sleeps on the other's counter
// (an atomic wait, no lock).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/archive/decompress.h"

namespace platform::archive {
namespace {

constexpr std::uint32_t kSlots = 4;
constexpr std::size_t kChunkBytes = 256 * 1024;

class ReadAheadSource final : public ByteSource {
 public:
  explicit ReadAheadSource(std::unique_ptr<ByteSource> inner) : inner_(std::move(inner)), slots_(kSlots) {
    for (auto& s : slots_) s.data.reset(new char[kChunkBytes]);
  }

  // Starts the producer; when the system refuses a thread, hands inner back to be
  // read in place.
  static std::unique_ptr<ByteSource> start(std::unique_ptr<ReadAheadSource> self) {
    try {
      self->thread_ = std::thread([p = self.get()] { p->produce(); });
    } catch (const std::system_error&) {
      return std::move(self->inner_);
    }
    return self;
  }

  ~ReadAheadSource() override {
    stop_.store(true, std::memory_order_release);
    // Changes the counter a waiting producer sleeps on, so that it wakes and sees stop_.
    taken_.fetch_add(1, std::memory_order_acq_rel);
    taken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (n == 0) return 0;
    if (!current_) {
      if (finished_) return final();
      std::uint32_t taken = taken_.load(std::memory_order_relaxed);
      std::uint32_t filled;
      while ((filled = filled_.load(std::memory_order_acquire)) == taken) filled_.wait(filled);
      current_ = &slots_[taken % kSlots];
      pos_ = 0;
    }
    Slot& s = *current_;
    if (s.size == 0) {  // the end of the stream, or its failure
      finished_ = true;
      finalError_ = std::move(s.error);
      release();
      return final();
    }
    std::size_t k = std::min(n, s.size - pos_);
    std::memcpy(buf, s.data.get() + pos_, k);
    pos_ += k;
    if (pos_ == s.size) release();
    return k;
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;  // 0: the stream ended here, with error set if it failed
    std::optional<Error> error;
  };

  Result<std::size_t> final() const {
    if (finalError_) return fail(*finalError_);
    return 0;
  }

  void release() {
    current_ = nullptr;
    taken_.fetch_add(1, std::memory_order_acq_rel);
    taken_.notify_one();
  }

  void produce() {
    for (std::uint32_t filled = 0;; ++filled) {
      for (;;) {
        if (stop_.load(std::memory_order_acquire)) return;
        std::uint32_t taken = taken_.load(std::memory_order_acquire);
        if (filled - taken < kSlots) break;
        taken_.wait(taken);
      }
      Slot& s = slots_[filled % kSlots];
      auto got = inner_->read(s.data.get(), kChunkBytes);
      bool last = !got || *got == 0;
      s.size = got ? *got : 0;
      if (!got) s.error = std::move(got.error());
      filled_.store(filled + 1, std::memory_order_release);
      filled_.notify_one();
      if (last) return;
    }
  }

  std::unique_ptr<ByteSource> inner_;
  std::vector<Slot> slots_;
  std::atomic<std::uint32_t> filled_{0};
  std::atomic<std::uint32_t> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Reader side only.
  Slot* current_ = nullptr;
  std::size_t pos_ = 0;
  bool finished_ = false;
  std::optional<Error> finalError_;
};

}  // namespace

std::unique_ptr<ByteSource> readAhead(std::unique_ptr<ByteSource> inner) {
  return ReadAheadSource::start(std::make_unique<ReadAheadSource>(std::move(inner)));
}

}  // namespace platform::archive

// Drives the live log registry directly: a log of LOG_MB MiB is filled, READERS
// threads fetch it through the log viewer again and again with a response writer
// that copies what it is given through a small buffer at a bounded rate (a slow
// peer), while one writer appends RATE_KB KiB per second in 4 KiB lines for
// SECONDS seconds. Prints the readers' fetches per second, the writer's longest
// and 99th-percentile append wait against the time of one copy of the whole log
// (measured in the same run), and the peak resident memory against the log's size.
//
// Usage: live_log_driver LOG_MB READERS SECONDS RATE_KB PEER_MB_PER_S
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logs/output_writer.h"
#include "platform/http/message.h"

namespace {

using Clock = std::chrono::steady_clock;

// A peer that takes the reply in 256 KiB pieces at no more than a given rate;
// nothing of the reply is kept beyond one piece.
class SlowPeer : public platform::http::ResponseWriter {
 public:
  explicit SlowPeer(double bytesPerSecond) : rate_(bytesPerSecond), scratch_(256 << 10) {}
  platform::http::Headers& header() override { return header_; }
  void writeHeader(int) override {}
  platform::Result<void> write(std::string_view data) override {
    auto start = Clock::now();
    std::size_t done = 0;
    while (done < data.size()) {
      std::size_t k = std::min(scratch_.size(), data.size() - done);
      std::memcpy(scratch_.data(), data.data() + done, k);
      done += k;
      if (rate_ > 0) {
        auto due = start + std::chrono::duration<double>(static_cast<double>(done) / rate_);
        std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
      }
    }
    bytes += data.size();
    return {};
  }
  platform::Result<void> sendFile(int, std::uint64_t, std::uint64_t) override { return {}; }
  std::uint64_t bytes = 0;

 private:
  double rate_;
  std::vector<char> scratch_;
  platform::http::Headers header_;
};

long peakRssKib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LOG_MB READERS SECONDS RATE_KB PEER_MB_PER_S\n", argv[0]);
    return 2;
  }
  const std::size_t logBytes = std::strtoull(argv[1], nullptr, 10) << 20;
  const int readers = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  const std::size_t ratePerSecond = std::strtoull(argv[4], nullptr, 10) << 10;
  const double peerRate = std::atof(argv[5]) * 1e6;

  logs::outputwriter registry;
  auto log = registry.create("big");
  std::string line(4096, 'x');
  line.back() = '\n';
  for (std::size_t n = 0; n < logBytes; n += line.size()) registry.append(log, line);

  long rssFilled = peakRssKib();

  std::atomic<bool> stop{false};
  std::atomic<long> fetches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        platform::http::Request r;
        r.method = "GET";
        r.path = "/log/big";
        r.target = r.path;
        SlowPeer peer(peerRate);
        registry.ServeHTTP(peer, r);
        if (peer.bytes < logBytes) std::fprintf(stderr, "short reply: %llu bytes\n",
                                                static_cast<unsigned long long>(peer.bytes));
        fetches.fetch_add(1);
      }
    });
  }

  std::vector<double> waits;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  const auto interval = std::chrono::duration<double>(static_cast<double>(line.size()) / ratePerSecond);
  auto next = start;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    registry.append(log, line);
    waits.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    next += std::chrono::duration_cast<Clock::duration>(interval);
    std::this_thread::sleep_until(next);
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long done = fetches.load();
  stop = true;
  for (auto& t : threads) t.join();

  long peak = peakRssKib();
  // The reference: one copy of the whole log, as a growing buffer may need.
  double copySeconds = 0;
  double warmCopySeconds = 0;
  {
    auto snap = registry.snapshot("big");
    // Into fresh memory, as a growing log's new buffer is: its page faults count.
    auto copy = std::make_unique_for_overwrite<char[]>(logBytes);
    auto t0 = Clock::now();
    std::memcpy(copy.get(), snap->data(), logBytes);
    copySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::memcpy(copy.get(), snap->data(), logBytes);
    warmCopySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }

  std::sort(waits.begin(), waits.end());
  double longest = waits.empty() ? 0 : waits.back();
  double p99 = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  std::printf("log size:               %zu MiB (+%zu KiB/s appended in 4 KiB lines)\n", logBytes >> 20,
              ratePerSecond >> 10);
  std::printf("readers:                %d, peer rate %.0f MB/s each\n", readers, peerRate / 1e6);
  std::printf("fetches/s:              %.2f\n", static_cast<double>(done) / elapsed);
  std::printf("appends:                %zu\n", waits.size());
  std::printf("longest append wait:    %.3f ms (p99 %.3f ms)\n", longest * 1e3, p99 * 1e3);
  std::printf("one copy of the log:    %.3f ms into fresh memory (%.3f ms into memory in use)\n",
              copySeconds * 1e3, warmCopySeconds * 1e3);
  std::printf("ratio longest/copy:     %.2f against the fresh copy, %.2f against the warm one   (goal <= 1)\n",
              copySeconds > 0 ? longest / copySeconds : 0, warmCopySeconds > 0 ? longest / warmCopySeconds : 0);
  std::printf("peak RSS:               %ld MiB after filling, %ld MiB with readers (%.2fx the log; goal <= 2.5)\n",
              rssFilled >> 10, peak >> 10,
              static_cast<double>(peak) * 1024 / static_cast<double>(logBytes + line.size() * waits.size()));
  return 0;
}

#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/service_log.h"
#include "platform/core/thread_priority.h"
#include "platform/http/request_target.h"
#include "platform/http/sniff.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kHeaderLimitBytes = 1 << 20;
constexpr std::size_t kReplyBufferBytes = 8 << 10;
constexpr std::size_t kSniffBytes = 512;
constexpr std::uint64_t kMaxDrainBytes = 256 << 10;
constexpr std::uint64_t kMaxLingerBytes = 4 << 20;
constexpr int kLingerWaitMs = 500;
constexpr std::size_t kStackDumpMaxBytes = 64 << 10;
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(60);
// How long a worker that has just answered waits for the connection's next
// request before handing the connection back to the event threads. It waits only
// while no other task is queued.
constexpr int kWorkerLingerMs = 3;
constexpr std::size_t kReadChunkBytes = 16 << 10;

// ---------------------------------------------------------------------------
// Worker threads: a cached pool that grows with demand (no cap) and lets idle
// threads end after a while. Up to eagerWorkers() threads start as soon as a task
// finds no idle worker. Past that, a task gets a new thread only when it has
// waited kSpawnDelay and fewer workers run than there are processors (the others
// wait for peers, in waitFor()), or no worker has taken a task for kStallDelay
// (whatever they wait for). So a burst of short tasks is served by the threads
// there are, while tasks that block (slow peers, uploads) still get a thread each.
//
// The pool's monitor thread starts those threads, and gives memory that a busy
// spell left free back to the system once the workers have been idle a while.
//
// mu_ guards queue_, idle_, starting_, blocked_, workers_, lastTaken_, taken_ and
// monitorRunning_; it is held only to hand over tasks and to count, never while a
// task runs.

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  void submit(Task task) {
    std::unique_lock lock(mu_);
    queue_.push_back({std::move(task), Clock::now()});
    queued_.store(queue_.size(), std::memory_order_relaxed);
    if (!monitorRunning_) {
      monitorRunning_ = startThread([this] { monitor(); });
    }
    // Every queued task needs a waiting worker; a worker that finishes meanwhile
    // may take it first, which only leaves a waiter idle.
    if (idle_ + starting_ >= queue_.size()) {
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (workers_ < eagerWorkers() || running() < processors()) {
      startWorker(lock);
      return;
    }
    lock.unlock();
    monitorCv_.notify_one();
  }

  // Tasks waiting for a worker (a hint: read without the lock).
  std::size_t backlog() const { return queued_.load(std::memory_order_relaxed); }

  // Marks the calling worker as waiting for a peer (or not any more).
  void blocked(bool begin) {
    if (!isWorker) return;
    std::unique_lock lock(mu_);
    if (!begin) {
      --blocked_;
      return;
    }
    ++blocked_;
    bool wake = queue_.size() > idle_ + starting_;
    lock.unlock();
    if (wake) monitorCv_.notify_one();
  }

 private:
  struct Queued {
    Task task;
    Clock::time_point since;
  };

  static std::size_t processors() {
    static const std::size_t n = std::max(1u, std::thread::hardware_concurrency());
    return n;
  }
  static std::size_t eagerWorkers() { return std::max<std::size_t>(8, 2 * processors()); }
  // Workers running a task and not waiting for a peer. Needs mu_.
  std::size_t running() const { return workers_ - idle_ - starting_ - blocked_; }

  // Starts one worker; called with lock held on mu_, returns with it released.
  void startWorker(std::unique_lock<std::mutex>& lock) {
    ++workers_;
    ++starting_;
    lock.unlock();
    if (!startThread([this] { run(); })) {
      // No thread to be had now (the system's thread limit): the task stays queued
      // for the next worker that comes free or starts.
      lock.lock();
      --workers_;
      --starting_;
      lock.unlock();
    }
  }

  static bool startThread(std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error& e) {
      serviceLog(std::string("http: starting a worker thread: ") + e.what());
      return false;
    }
  }

  void run() {
    isWorker = true;
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, kIdleWorkerLifetime, [this] { return !queue_.empty(); });
        --idle_;
        if (!got) break;
      }
      Task task = std::move(queue_.front().task);
      queue_.pop_front();
      lastTaken_ = Clock::now();
      ++taken_;
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      // A task that lowered this thread's priority and could not raise it again
      // leaves a thread unfit for other work: it ends, and a new one starts when needed.
      if (threadPriorityLowered()) break;
    }
    --workers_;
  }

  // Starts a worker for the oldest task once it has waited kSpawnDelay, when
  // processors are left over or the workers have stalled; and trims the heap
  // after a busy spell. Runs for the life of the process.
  void monitor() {
    std::unique_lock lock(mu_);
    auto checked = Clock::now();
    std::uint64_t seen = taken_;
    bool busy = false;  // tasks were taken since the last trim
    for (;;) {
      auto now = Clock::now();
      if (now - checked >= kTrimCheck) {
        checked = now;
        if (taken_ != seen) {
          seen = taken_;
          busy = true;
        } else if (busy && idle_ == workers_) {
          // A whole period without a task: what the busy spell freed goes back.
          busy = false;
          lock.unlock();
          ::malloc_trim(0);
          lock.lock();
          continue;
        }
      }
      if (queue_.size() <= idle_ + starting_) {
        monitorCv_.wait_until(lock, checked + kTrimCheck);
        continue;
      }
      auto due = queue_.front().since + kSpawnDelay;
      if (now < due) {
        monitorCv_.wait_until(lock, due);
        continue;
      }
      if (running() < processors() || now - lastTaken_ >= kStallDelay) {
        startWorker(lock);
        lock.lock();
        continue;
      }
      monitorCv_.wait_for(lock, kSpawnDelay);
    }
  }

  static constexpr auto kSpawnDelay = std::chrono::milliseconds(1);
  static constexpr auto kStallDelay = std::chrono::milliseconds(10);
  static constexpr auto kTrimCheck = std::chrono::seconds(1);

  std::mutex mu_;
  std::condition_variable cv_;         // a task was queued
  std::condition_variable monitorCv_;  // a task was queued with every worker busy
  std::deque<Queued> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for backlog()
  std::size_t idle_ = 0;                // workers waiting for a task
  std::size_t starting_ = 0;            // workers started, not yet waiting
  std::size_t blocked_ = 0;             // workers waiting for a peer
  std::size_t workers_ = 0;             // all workers
  Clock::time_point lastTaken_{};       // when a worker last took a task
  std::uint64_t taken_ = 0;             // tasks taken so far
  bool monitorRunning_ = false;

  static thread_local bool isWorker;
};

thread_local bool WorkerPool::isWorker = false;

WorkerPool& workers() {
  static auto* pool = new WorkerPool;  // never destroyed: detached threads use it
  return *pool;
}

// poll() for one descriptor, counted as waiting for a peer when on a worker.
int waitFor(int fd, short events, int timeoutMs) {
  workers().blocked(true);
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, timeoutMs);
  workers().blocked(false);
  return n;
}

// Runs f() -> bool on a worker thread; the awaiting coroutine resumes with its result.
template <class F>
auto onWorker(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler, F fn) {
        workers().submit([handler = std::move(handler), fn = std::move(fn)]() mutable {
          bool result = fn();
          // Resumed right here: the coroutine only starts its next asynchronous
          // read, and the event threads are spared one wake-up per request.
          std::move(handler)(result);
        });
      },
      asio::use_awaitable, std::move(f));
}

// ---------------------------------------------------------------------------
// Blocking socket output from a worker. The socket is non-blocking (the event
// threads use it between requests), so EAGAIN waits in poll().

Result<void> sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLOUT, -1);
        continue;
      }
      return fail(fmt::format("write: {}", errnoText(errno)), std::error_code(errno, std::generic_category()));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

Result<void> sendAll(int fd, std::string_view a, std::string_view b = {}) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  return sendAll(fd, iov, b.empty() ? 1 : 2);
}

// "Date" header value for now, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return text;
}

std::string reasonPhrase(int status) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// A reply the server writes by itself to a request it cannot hand to the handler.
std::string errorReply(int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
}

// ---------------------------------------------------------------------------
// One request's body, read from the socket through the parser.

class SocketBody : public BodyReader {
 public:
  SocketBody(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser, bool expectContinue)
      : sock_(sock), buf_(buf), parser_(parser), expectContinue_(expectContinue) {
    // A body of known length is read straight into the caller's buffer; only
    // chunked bodies go through the parser.
    direct_ = !parser_.chunked();
    if (direct_) remaining_ = parser_.content_length().value_or(0);
  }

  bool done() const { return direct_ ? remaining_ == 0 : parser_.is_done(); }

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (failed_) return fail(failure_);
    if (n == 0 || done()) return 0;
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      if (auto sent = sendAll(sock_.native_handle(), "HTTP/1.1 100 Continue\r\n\r\n"); !sent) {
        return fail(sent.error());
      }
    }
    if (direct_) return readDirect(out, n);
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      beast::error_code ec;
      bhttp::read_some(sock_, buf_, parser_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = n - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      if (got > 0) return got;
      if (ec) return failWith(fmt::format("read request body: {}", ec.message()));
      if (parser_.is_done()) return 0;
    }
  }

  // Reads and drops up to limit more body bytes; true when the body ended.
  bool discard(std::uint64_t limit) {
    if (expectContinue_ && !sentContinue_) return done();  // the peer waits for us
    char scratch[16 << 10];
    std::uint64_t total = 0;
    while (!done()) {
      auto n = read(scratch, sizeof scratch);
      if (!n) return false;
      total += *n;
      if (total > limit) return false;
    }
    return true;
  }

 private:
  Result<std::size_t> failWith(std::string text) {
    failed_ = true;
    failure_ = Error(std::move(text));
    return fail(failure_);
  }

  Result<std::size_t> readDirect(char* out, std::size_t n) {
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
    if (buf_.size() > 0) {
      std::size_t k = std::min(n, buf_.size());
      std::memcpy(out, buf_.data().data(), k);
      buf_.consume(k);
      remaining_ -= k;
      return k;
    }
    int fd = sock_.native_handle();
    for (;;) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got > 0) {
        remaining_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) return failWith("read request body: unexpected EOF");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFor(fd, POLLIN, -1);
        continue;
      }
      return failWith(fmt::format("read request body: {}", errnoText(errno)));
    }
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expectContinue_;
  bool direct_ = false;
  std::uint64_t remaining_ = 0;
  bool sentContinue_ = false;
  bool failed_ = false;
  Error failure_;
};

// ---------------------------------------------------------------------------
// The reply: headers and the first part of the body are held back, so a short
// reply goes out in one write with its "Content-Length" and a sniffed type.

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool isHead, bool http11, bool keepAlive)
      : fd_(fd), head_(isHead), http11_(http11), keepAliveAsked_(keepAlive) {}

  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status < 100 || status > 999 ? 500 : status;
    sent_ = header_;
    bodyAllowed_ = !(status_ < 200 || status_ == 204 || status_ == 304);
  }

  Result<void> write(std::string_view data) override {
    if (failed_) return fail(failure_);
    writeHeader(200);
    if (!bodyAllowed_) return fail("http: request method or response status code does not allow body");
    if (data.empty()) return {};
    if (!committed_) {
      if (pending_.size() + data.size() <= kReplyBufferBytes) {
        pending_.append(data);
        return {};
      }
      // A large write goes out from where it is: one reply must not cost a copy
      // of a body that may be as large as a whole build log.
      auto held = std::move(pending_);
      pending_.clear();
      std::string sniffData = held.substr(0, kSniffBytes);
      sniffData.append(data.substr(0, kSniffBytes - sniffData.size()));
      sniffFrom(sniffData);
      return commit(/*final=*/false, held, data);
    }
    return sendBody(data);
  }

  Result<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (failed_) return fail(failure_);
    writeHeader(200);
    if (!bodyAllowed_) return fail("http: request method or response status code does not allow body");
    if (length == 0) return {};
    if (!committed_) {
      if (pending_.size() + length <= kReplyBufferBytes) {
        auto read = preadAll(fd, offset, static_cast<std::size_t>(length));
        if (!read) return fail(read.error());
        return write(*read);
      }
      std::string sniffData = pending_;
      if (!sent_.has("Content-Type") && sniffData.size() < kSniffBytes) {
        auto more = preadAll(fd, offset, std::min<std::uint64_t>(kSniffBytes - sniffData.size(), length));
        if (!more) return fail(more.error());
        sniffData += *more;
      }
      sniffFrom(sniffData);
      auto held = std::move(pending_);
      pending_.clear();
      if (auto r = commit(/*final=*/false, held); !r) return r;
    }
    if (head_) return {};
    if (auto r = checkLength(length); !r) return r;
    if (chunked_) return copyChunked(fd, offset, length);
    return sendFileRaw(fd, offset, length);
  }

  // Completes the reply after the handler returned.
  void finish() {
    if (failed_) return;
    writeHeader(200);
    if (!committed_) {
      auto held = std::move(pending_);
      pending_.clear();
      sniffFrom(held);
      (void)commit(/*final=*/true, held);
      return;
    }
    if (chunked_ && !head_) {
      if (auto r = sendAll(fd_, "0\r\n\r\n"); !r) failed_ = true;
    }
    if (declared_ >= 0 && written_ < static_cast<std::uint64_t>(declared_)) closeAfter_ = true;
  }

  bool keepsConnection() const { return !failed_ && !closeAfter_; }
  bool failed() const { return failed_; }
  void forceClose() { closeAfter_ = true; }

 private:
  static Result<std::string> preadAll(int fd, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("read: {}", errnoText(errno)));
      if (n == 0) return fail("read: unexpected end of file");
      got += static_cast<std::size_t>(n);
    }
    return out;
  }

  void sniffFrom(std::string_view data) {
    if (bodyAllowed_ && !data.empty() && !sent_.has("Content-Type") && !sent_.has("Transfer-Encoding")) {
      sent_.set("Content-Type", std::string(detectContentType(data)));
    }
  }

  Result<void> checkLength(std::uint64_t n) {
    if (declared_ >= 0 && written_ + n > static_cast<std::uint64_t>(declared_)) {
      return fail("http: wrote more than the declared Content-Length");
    }
    return {};
  }

  Result<void> failWith(Error e) {
    failed_ = true;
    failure_ = e;
    return fail(std::move(e));
  }

  // Sends the status line and headers, then body (the held-back part of the body).
  Result<void> commit(bool final, std::string_view body, std::string_view more = {}) {
    const std::size_t bodySize = body.size() + more.size();
    committed_ = true;
    if (status_ < 200 || status_ == 204) {
      sent_.del("Content-Length");
      sent_.del("Transfer-Encoding");
    } else if (auto cl = sent_.get("Content-Length")) {
      try {
        declared_ = std::stoll(std::string(*cl));
      } catch (...) {
        declared_ = -1;
      }
      if (declared_ < 0) {
        sent_.del("Content-Length");
        closeAfter_ = true;
      }
    } else if (!bodyAllowed_) {
      // 304: no body and no framing.
    } else if (final && (!head_ || bodySize > 0)) {
      sent_.set("Content-Length", std::to_string(bodySize));
    } else if (final) {
      // HEAD with nothing written: the length is unknown.
    } else if (http11_ && !head_ && !sent_.has("Transfer-Encoding")) {
      chunked_ = true;
      sent_.set("Transfer-Encoding", "chunked");
    } else if (!head_) {
      closeAfter_ = true;  // HTTP/1.0: the body ends with the connection
    }

    auto connection = sent_.value("Connection");
    if (!keepAliveAsked_ || beast::iequals(connection, "close")) closeAfter_ = true;
    if (closeAfter_) {
      if (http11_) sent_.set("Connection", "close");
      else sent_.del("Connection");
    } else if (!http11_) {
      sent_.set("Connection", "keep-alive");
    }
    if (!sent_.has("Date")) sent_.set("Date", std::string(httpDate()));

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, reasonPhrase(status_));
    for (const auto& [k, v] : sent_.entries()) {
      head += k;
      head += ": ";
      head += sanitizeValue(v);
      head += "\r\n";
    }
    head += "\r\n";

    if (head_ || !bodyAllowed_ || bodySize == 0) {
      if (auto r = sendAll(fd_, head); !r) return failWith(r.error());
      return {};
    }
    if (auto r = checkLength(bodySize); !r) {
      (void)sendAll(fd_, head);
      closeAfter_ = true;
      return r;
    }
    written_ += bodySize;
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", bodySize);
      iovec iov[5] = {{head.data(), head.size()},
                      {size.data(), size.size()},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>(more.data()), more.size()},
                      {const_cast<char*>("\r\n"), 2}};
      if (auto r = sendAll(fd_, iov, 5); !r) return failWith(r.error());
      return {};
    }
    iovec iov[3] = {{head.data(), head.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(more.data()), more.size()}};
    if (auto r = sendAll(fd_, iov, 3); !r) return failWith(r.error());
    return {};
  }

  Result<void> sendBody(std::string_view data) {
    if (head_) return {};
    if (auto r = checkLength(data.size()); !r) return r;
    written_ += data.size();
    if (chunked_) {
      std::string size = fmt::format("{:x}\r\n", data.size());
      iovec iov[3] = {{size.data(), size.size()},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>("\r\n"), 2}};
      if (auto r = sendAll(fd_, iov, 3); !r) return failWith(r.error());
      return {};
    }
    if (auto r = sendAll(fd_, data); !r) return failWith(r.error());
    return {};
  }

  Result<void> copyChunked(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string buf(64 << 10, '\0');
    while (length > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf.size()));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("read: {}", errnoText(errno)));
      if (n == 0) return fail("read: unexpected end of file");
      if (auto r = sendBody(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  Result<void> sendFileRaw(int fd, std::uint64_t offset, std::uint64_t length) {
    auto off = static_cast<off_t>(offset);
    while (length > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 30));
      ssize_t n = ::sendfile(fd_, fd, &off, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          waitFor(fd_, POLLOUT, -1);
          continue;
        }
        if (errno == EINVAL || errno == ENOSYS) return copyChunked(fd, static_cast<std::uint64_t>(off), length);
        return failWith(Error(fmt::format("sendfile: {}", errnoText(errno)),
                              std::error_code(errno, std::generic_category())));
      }
      if (n == 0) {
        // The file is shorter than promised: the reply cannot be completed.
        closeAfter_ = true;
        return fail("sendfile: unexpected end of file");
      }
      written_ += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

  int fd_;
  bool head_;
  bool http11_;
  bool keepAliveAsked_;
  Headers header_;
  Headers sent_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool bodyAllowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  Error failure_;
  std::int64_t declared_ = -1;
  std::uint64_t written_ = 0;
  std::string pending_;
};

std::string stackDump() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  std::string s = out.str();
  if (s.size() > kStackDumpMaxBytes) s.resize(kStackDumpMaxBytes);
  return s;
}

// Closes the sending side, then reads what the peer still sends for a moment,
// so that a reply reaches a client still busy sending its body.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[16 << 10];
  std::uint64_t total = 0;
  while (total < kMaxLingerBytes) {
    if (waitFor(fd, POLLIN, kLingerWaitMs) <= 0) break;
    ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
}

// Serves one parsed request head on a worker thread. True when the connection
// may carry another request.
bool serveRequest(tcp::socket& sock, beast::flat_buffer& buf, Parser& parser,
                  const std::string& remote, const Handler& root) {
  int fd = sock.native_handle();
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.versionMajor = static_cast<int>(msg.version() / 10);
  req.versionMinor = static_cast<int>(msg.version() % 10);
  if (req.versionMajor != 1) {
    (void)sendAll(fd, errorReply(505));
    return false;
  }
  if (!parseRequestTarget(req.method, msg.target(), req)) {
    (void)sendAll(fd, errorReply(400));
    return false;
  }
  for (const auto& field : msg) req.header.add(field.name_string(), std::string(field.value()));
  // Only chunked framing is understood; a body in any other coding has no known end.
  if (auto te = req.header.get("Transfer-Encoding"); te && !beast::iequals(*te, "chunked")) {
    (void)sendAll(fd, errorReply(501));
    return false;
  }
  req.remoteAddr = remote;
  if (parser.chunked()) req.contentLength = -1;
  else if (auto cl = parser.content_length()) req.contentLength = static_cast<std::int64_t>(*cl);
  else req.contentLength = 0;

  bool http11 = msg.version() >= 11;
  bool expectContinue = http11 && beast::iequals(req.header.value("Expect"), "100-continue");
  SocketBody body(sock, buf, parser, expectContinue);
  req.body = &body;
  ConnWriter w(fd, req.method == "HEAD", http11, parser.keep_alive());

  try {
    root(w, req);
  } catch (const std::exception& e) {
    serviceLog(fmt::format("http: panic serving {}: {}\n{}", remote, e.what(), stackDump()));
    return false;
  } catch (...) {
    serviceLog(fmt::format("http: panic serving {}: unknown exception\n{}", remote, stackDump()));
    return false;
  }
  w.finish();
  if (w.failed()) return false;
  bool bodyDone = body.done() || body.discard(kMaxDrainBytes);
  if (!bodyDone) {
    lingerClose(fd);
    return false;
  }
  return w.keepsConnection();
}

std::string formatAddress(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in6.sin6_port));
  }
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
}

void resetParser(std::optional<Parser>& parser) {
  parser.emplace();
  parser->header_limit(kHeaderLimitBytes);
  parser->body_limit(boost::none);
}

// Workers that may wait for their connection's next request at once: a few, so
// that waiting costs no thread of its own.
std::counting_semaphore<>& lingerSlots() {
  static std::counting_semaphore<> slots(std::max(1u, std::thread::hardware_concurrency()));
  return slots;
}

// Reads the next request head on the worker when it arrives within a moment of the
// last reply, so a busy connection stays on its worker instead of passing through
// the event threads for every request. False hands the connection back to the
// event threads with buf as it is: nothing of it has been consumed, so a head that
// is incomplete, malformed or too large is read again (and answered) there.
bool nextHeadOnWorker(int fd, beast::flat_buffer& buf, std::optional<Parser>& parser) {
  bool waited = false;
  for (;;) {
    if (buf.size() > 0) {
      resetParser(parser);
      beast::error_code ec;
      std::size_t used = parser->put(buf.data(), ec);
      if (!ec && parser->is_header_done()) {
        buf.consume(used);
        return true;
      }
      if (ec != bhttp::error::need_more || buf.size() >= kHeaderLimitBytes) return false;
    }
    auto space = buf.prepare(kReadChunkBytes);
    ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buf.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (errno == EINTR) continue;
    // Other work waiting comes first; so does a second wait.
    if (waited || workers().backlog() > 0) return false;
    if (!lingerSlots().try_acquire()) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kWorkerLingerMs);
    lingerSlots().release();
    if (ready <= 0) return false;
    waited = true;
  }
}

asio::awaitable<void> session(tcp::socket sock, std::string remote, const Handler& root) {
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  for (;;) {
    resetParser(parser);
    auto [ec, n] = co_await bhttp::async_read_header(sock, buf, *parser,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      std::string reply;
      if (ec == bhttp::error::header_limit) reply = errorReply(431);
      else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        reply = errorReply(400);
      } else if (ec == bhttp::error::buffer_overflow) {
        reply = errorReply(431);
      }
      if (!reply.empty()) {
        co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
      }
      break;
    }
    bool keep = co_await onWorker([&] {
      while (serveRequest(sock, buf, *parser, remote, root)) {
        // A thread left at lowered priority serves nothing more (see WorkerPool).
        if (threadPriorityLowered() || !nextHeadOnWorker(sock.native_handle(), buf, parser)) {
          return true;
        }
      }
      return false;
    });
    if (!keep) break;
  }
  beast::error_code ignored;
  sock.close(ignored);
}

std::string waitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool isPassingAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EINTR: case ECONNABORTED:
    case ETIMEDOUT: case ECONNRESET: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

struct ServeState {
  asio::io_context ioc;
  Handler root;
  Error failure;
  std::string label;  // "tcp [::]:8080", for error texts
};

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ServeState& state, const Handler& root) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(state.ioc);
  int lfd = acceptor.native_handle();
  for (;;) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (cfd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec && ec != asio::error::operation_aborted) {
          state.failure = Error(fmt::format("accept {}: {}", state.label, ec.message()));
          state.ioc.stop();
          co_return;
        }
        continue;
      }
      if (!isPassingAcceptError(err)) {
        state.failure = Error(fmt::format("accept {}: accept4: {}", state.label, errnoText(err)),
                              std::error_code(err, std::generic_category()));
        state.ioc.stop();
        co_return;
      }
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      serviceLog(fmt::format("http: Accept error: accept {}: accept4: {}; retrying in {}", state.label,
                             errnoText(err), waitText(delay)));
      timer.expires_after(delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = 0ms;
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp::socket sock(state.ioc);
    beast::error_code ec;
    sock.assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), cfd, ec);
    if (ec) {
      ::close(cfd);
      continue;
    }
    asio::co_spawn(state.ioc, session(std::move(sock), formatAddress(sa), root), asio::detached);
  }
}

// Opens the listening socket: dual-stack "::" when possible, else 0.0.0.0, or the
// loopback address for tests.
Result<int> openListener(std::string_view portText, bool loopback, std::string& label) {
  std::string port(portText);
  label = fmt::format("tcp {}:{}", loopback ? "127.0.0.1" : "0.0.0.0", port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(loopback ? "127.0.0.1" : "0.0.0.0", port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_SERVICE || rc == EAI_NONAME ? "unknown port" : ::gai_strerror(rc);
    for (auto& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fail(fmt::format("listen {}: lookup tcp/{}: {}", label, port, reason));
  }
  std::uint16_t portNumber = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  ::freeaddrinfo(res);

  auto sysFail = [&](const char* op, int err) {
    return fail(fmt::format("listen {}: {}: {}", label, op, errnoText(err)),
                std::error_code(err, std::generic_category()));
  };
  int one = 1;
  int fd = -1;
  if (!loopback) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      int zero = 0;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(portNumber);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        ::close(fd);
        fd = -1;
      } else if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        ::close(fd);
        if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return sysFail("bind", err);
        fd = -1;
      } else {
        label = fmt::format("tcp [::]:{}", port);
      }
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sysFail("socket", errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    a.sin_port = htons(portNumber);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      ::close(fd);
      return sysFail("bind", err);
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return sysFail("listen", err);
  }
  return fd;
}

Result<void> serve(std::string_view portText, bool loopback, Handler root,
                   const std::function<void(std::uint16_t)>& onListening) {
  installSignalHandling();
  auto state = std::make_unique<ServeState>();
  state->root = std::move(root);
  auto fd = openListener(portText, loopback, state->label);
  if (!fd) return fail(fd.error());

  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bool v6 = sa.ss_family == AF_INET6;
  std::uint16_t bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(sa).sin6_port
                                 : reinterpret_cast<sockaddr_in&>(sa).sin_port);

  tcp::acceptor acceptor(state->ioc);
  beast::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return fail(fmt::format("listen {}: {}", state->label, ec.message()));
  }
  if (onListening) onListening(bound);

  asio::co_spawn(state->ioc, acceptLoop(acceptor, *state, state->root), asio::detached);
  unsigned extra = std::max(1u, std::min(4u, std::thread::hardware_concurrency())) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < extra; ++i) threads.emplace_back([&] { state->ioc.run(); });
  state->ioc.run();
  for (auto& t : threads) t.join();
  // Only a failed accept stops the loop. Connections still being served keep
  // their sockets; the process is about to end.
  Error failure = state->failure;
  (void)state.release();
  return fail(failure.text().empty() ? Error("accept: serving stopped") : failure);
}

}  // namespace

void installSignalHandling() {
  struct sigaction sa{};
  sa.sa_handler = [](int) {};
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<void> listenAndServe(std::string_view portText, Handler root) {
  return serve(portText, /*loopback=*/false, std::move(root), {});
}

Result<void> listenAndServeLoopback(std::string_view portText, Handler root,
                                    std::function<void(std::uint16_t)> onListening) {
  return serve(portText, /*loopback=*/true, std::move(root), onListening);
}

}  // namespace platform::http

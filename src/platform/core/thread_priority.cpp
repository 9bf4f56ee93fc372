/*
 * Lowers the calling thread's nice value to 19 for a guard's lifetime. When the old value cannot
 * be restored, that is recorded per thread.
 */
#include "platform/core/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr int kLowest = 19;

thread_local bool leftLowered = false;

id_t self() { return static_cast<id_t>(::gettid()); }

}  // namespace

BackgroundPriority::BackgroundPriority() : before_(0), lowered_(false) {
  // getpriority can legitimately return -1, so errno is cleared first and only a nonzero errno
  // marks failure.
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, self());
  if (now == -1 && errno != 0) return;
  before_ = now;
  // A thread already at 19 is left alone, so its destructor restores nothing.
  lowered_ = now < kLowest && ::setpriority(PRIO_PROCESS, self(), kLowest) == 0;
}

BackgroundPriority::~BackgroundPriority() {
  if (lowered_ && ::setpriority(PRIO_PROCESS, self(), before_) != 0) leftLowered = true;
}

bool threadPriorityLowered() { return leftLowered; }

}  // namespace platform

/*
 * Tests BackgroundPriority inside a spawned thread and inside a forked child, so the test
 * process's own priority and flag stay untouched.
 */
#include "platform/core/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace platform {
namespace {

int ownPriority() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(BackgroundPriority, LowersOnlyTheCallingThreadAndRestoresWhenAllowed) {
  // The work runs in its own thread because the left-lowered flag is thread_local. The final check
  // on the test thread then shows that the flag did not leak.
  std::thread([] {
    const int before = ownPriority();
    int during = 0, other = 0;
    {
      BackgroundPriority guard;
      during = ownPriority();
      std::thread([&] { other = ownPriority(); }).join();
      EXPECT_EQ(other, 19) << "threads started meanwhile inherit the priority";
    }
    EXPECT_EQ(during, 19);
    // Restoring takes privilege: either it worked, or the thread says it is left lowered.
    if (threadPriorityLowered()) {
      EXPECT_EQ(ownPriority(), 19);
    } else {
      EXPECT_EQ(ownPriority(), before);
    }
  }).join();
  EXPECT_FALSE(threadPriorityLowered()) << "the flag is the thread's own";
}

TEST(BackgroundPriority, UnprivilegedThreadIsLeftLoweredAndSaysSo) {
  // Forking keeps the privilege drop and the nice limit out of the test process. The child reports
  // through its exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root could restore the priority regardless of limits, so the child switches to user and
    // group 65534 first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    struct rlimit none{0, 0};
    // An RLIMIT_NICE of zero forbids raising the priority, so the guard's destructor must fail to
    // restore it.
    if (::setrlimit(RLIMIT_NICE, &none) != 0) ::_exit(11);
    { BackgroundPriority guard; }
    if (ownPriority() != 19) ::_exit(12);
    ::_exit(threadPriorityLowered() ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not drop privilege, 12: not lowered, 13: not reported";
}

}  // namespace
}  // namespace platform

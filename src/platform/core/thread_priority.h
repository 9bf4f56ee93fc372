// Background priority for work that must give way to everything else on the
// machine, such as sending a large reply to a viewer while builds run.
//
// The priority is the calling thread's own (Linux keeps a nice value per thread).
// Lowering it is always allowed; raising it back needs privilege (or a
// RLIMIT_NICE that allows it), so a thread may be left lowered:
// threadPriorityLowered() tells, and a thread pool should then let that thread
// end rather than give it other work.
#pragma once

namespace platform {

// Runs the calling thread at the lowest priority for the guard's lifetime.
class BackgroundPriority {
 public:
  BackgroundPriority();
  ~BackgroundPriority();
  BackgroundPriority(const BackgroundPriority&) = delete;
  BackgroundPriority& operator=(const BackgroundPriority&) = delete;

 private:
  int before_;
  bool lowered_;
};

// True when a BackgroundPriority guard of the calling thread has ended without
// being able to restore the thread's priority.
bool threadPriorityLowered();

}  // namespace platform

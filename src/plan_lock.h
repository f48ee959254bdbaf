// The process-wide plan lock that makes planning runs one at a time, and the
// way a run steps out of it while it waits for an outside service.
#pragma once

#include <mutex>

// Makes planning runs one at a time; guards no data. Never held together
// with the remote-controller lock.
extern std::mutex plan_lock;

// Holds plan_lock for this thread's planning run.
class PlanLockHold {
 public:
  PlanLockHold();
  ~PlanLockHold();
  PlanLockHold(const PlanLockHold&) = delete;
  PlanLockHold& operator=(const PlanLockHold&) = delete;
};

// Lets plan_lock go while this thread waits for an outside service, when it
// holds it through PlanLockHold, and takes it again at the end; otherwise
// does nothing. A run's data is its own, so other runs may plan meanwhile.
// Take it before any other lock: plan_lock comes first when taken again.
class PlanLockPause {
 public:
  PlanLockPause();
  ~PlanLockPause();
  PlanLockPause(const PlanLockPause&) = delete;
  PlanLockPause& operator=(const PlanLockPause&) = delete;

 private:
  bool paused_ = false;
};

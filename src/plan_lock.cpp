/*
 * Keeps a per-thread flag in step with the lock, so that a pause unlocks just what its own thread
 * took through PlanLockHold.
 */
#include "plan_lock.h"

std::mutex plan_lock;

namespace {

thread_local bool holds_plan_lock = false;

}  // namespace

PlanLockHold::PlanLockHold() {
  plan_lock.lock();
  holds_plan_lock = true;
}

PlanLockHold::~PlanLockHold() {
  holds_plan_lock = false;
  plan_lock.unlock();
}

PlanLockPause::PlanLockPause() : paused_(holds_plan_lock) {
  if (!paused_) return;
  holds_plan_lock = false;
  plan_lock.unlock();
}

PlanLockPause::~PlanLockPause() {
  if (!paused_) return;
  plan_lock.lock();
  holds_plan_lock = true;
}

// seams: the switches sit behind one flag each; only an armed switch takes its lock.
#include "internal/seams.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qf::seams {

namespace {

// One switch: let `skip` through, then refuse `count` (-1: every one).
struct Plan {
  // Calls still to let through before refusals begin; refuse() counts it down.
  int skip = 0;
  int count = 0;
  // Refusals made since the last arm(); arming again starts it from zero.
  int refused = 0;
  bool this_thread_only = false;
  std::thread::id owner;

  // A negative skip counts as none. The owner matters only when the plan is limited to one thread.
  void arm(int n, int s, bool only, std::thread::id who) {
    skip = s < 0 ? 0 : s;
    count = n;
    refused = 0;
    this_thread_only = only;
    owner = who;
  }
  // The caller holds the lock, since the counters are plain ints. The thread test comes first so
  // that other threads' calls don't use up the skips. With arm(2, 1, ...), the first call passes,
  // the next two are refused and later ones pass, leaving refused at 2.
  bool refuse() {
    if (this_thread_only && std::this_thread::get_id() != owner) return false;
    if (skip > 0) {
      --skip;
      return false;
    }
    if (count == 0) return false;
    // A negative count is never decremented, so it never runs out.
    if (count > 0) --count;
    ++refused;
    return true;
  }
};

std::atomic<bool> threads_armed{false};  // a thread-start switch or a watcher
std::mutex lock;                         // guards the three below
Plan allocation_plan;
Plan thread_plan;
ThreadWatcher watcher = nullptr;

}  // namespace

std::atomic<bool> allocations_armed{false};

bool refuse_armed_allocation() {
  std::lock_guard guard(lock);
  return allocation_plan.refuse();
}

void* alloc(std::size_t size) {
  return refuse_allocation() ? nullptr : std::malloc(size);
}

void* alloc_zeroed(std::size_t count, std::size_t size) {
  return refuse_allocation() ? nullptr : std::calloc(count, size);
}

void* resize(void* block, std::size_t size) {
  return refuse_allocation() ? nullptr : std::realloc(block, size);
}

// Returns an error number as pthread_create does; a refused start gives EAGAIN and leaves *thread
// unwritten.
int start_thread(pthread_t* thread, void* (*routine)(void*), void* arg) {
  if (threads_armed.load(std::memory_order_relaxed)) {
    ThreadWatcher watch;
    bool refused;
    {
      std::lock_guard guard(lock);
      watch = watcher;
      refused = thread_plan.refuse();
    }
    // Called after the lock is released, so a watcher may call back into these functions without
    // deadlock. It is told of refused starts too.
    if (watch != nullptr) watch(routine, arg);
    if (refused) return EAGAIN;
  }
  return pthread_create(thread, nullptr, routine, arg);
}

void fail_allocations(int count, int skip, Scope scope) {
  std::lock_guard guard(lock);
  allocation_plan.arm(count, skip, scope == Scope::kThisThread, std::this_thread::get_id());
  // Raised after the plan is filled in, under the same lock.
  allocations_armed.store(true);
}

void fail_thread_starts(int count, int skip) {
  std::lock_guard guard(lock);
  thread_plan.arm(count, skip, false, std::thread::id());
  threads_armed.store(true);
}

void watch_thread_starts(ThreadWatcher watch) {
  std::lock_guard guard(lock);
  watcher = watch;
  threads_armed.store(true);
}

int refused_allocations() {
  std::lock_guard guard(lock);
  return allocation_plan.refused;
}

int refused_thread_starts() {
  std::lock_guard guard(lock);
  return thread_plan.refused;
}

// Also zeroes both refusal counts, so read them before calling this.
void restore() {
  std::lock_guard guard(lock);
  allocations_armed.store(false);
  threads_armed.store(false);
  allocation_plan = Plan{};
  thread_plan = Plan{};
  watcher = nullptr;
}

}  // namespace qf::seams

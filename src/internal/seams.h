// seams: the toolkit asks for heap memory and starts its threads through these calls, so
// that a test can make them fail and reach the paths that handle it. Off (the start),
// each call costs one relaxed atomic load on top of the system call it stands for.
//
// Threads: every function may be called from any thread. A test arms a switch, runs
// the path, then restores (seams::restore), before it starts or after it has stopped
// the servers whose threads it lets fail.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace qf::seams {

// ---- What the toolkit calls ----

// std::malloc, std::calloc and std::realloc; null when the system or an armed switch
// refuses. A refused realloc leaves the block as it was, as std::realloc does.
void* alloc(std::size_t size);
void* alloc_zeroed(std::size_t count, std::size_t size);
void* resize(void* block, std::size_t size);

// true when an armed allocation switch refuses this allocation (it is then counted).
// Inline: the switch off, the test is one load, with no call, on the steady paths that
// hand out kept blocks as allocations.
extern std::atomic<bool> allocations_armed;
bool refuse_armed_allocation();
inline bool refuse_allocation() {
  return allocations_armed.load(std::memory_order_relaxed) && refuse_armed_allocation();
}

// new (std::nothrow) T(args...), refused like the calls above.
template <typename T, typename... Args>
T* make(Args&&... args) {
  if (refuse_allocation()) return nullptr;
  return new (std::nothrow) T(std::forward<Args>(args)...);
}

// pthread_create with default attributes: its result, or EAGAIN (no thread started)
// when the thread-start switch refuses. A watcher, when set, is called first.
int start_thread(pthread_t* thread, void* (*routine)(void*), void* arg);

// ---- What a test calls ----

enum class Scope { kThisThread, kAnyThread };

// After letting `skip` allocations through, refuses the next `count` (until restore when
// count is negative). kThisThread counts only the allocations of the calling thread.
// Replaces any earlier allocation switch.
void fail_allocations(int count, int skip = 0, Scope scope = Scope::kThisThread);
// After letting `skip` thread starts through, refuses the next `count`, on any thread.
void fail_thread_starts(int count, int skip = 0);
// Called with each thread's routine and argument before it starts (or is refused), on
// the starting thread; null: none.
using ThreadWatcher = void (*)(void* (*routine)(void*), void* arg);
void watch_thread_starts(ThreadWatcher watcher);
// Allocations (resp. thread starts) refused since the switch was armed.
int refused_allocations();
int refused_thread_starts();
// Every switch off and the watcher gone, as at the start.
void restore();

}  // namespace qf::seams

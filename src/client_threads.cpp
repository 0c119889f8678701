// client_threads: each set keeps its parked threads in a list, newest last. The newest
// takes the next client, its stack and caches still warm; the oldest are the first to
// reach their idle time when fewer clients come.
//
// Each thread has a record, made with its start (so parking allocates nothing) and kept
// by the set until the set is released: an ended thread's record goes to the set's free
// list for the next thread started. A hand-over wakes the parked thread after letting
// the lock go, so that the thread does not wake only to wait for that lock; the record
// it wakes may by then belong to another thread, which merely wakes for nothing and
// waits again.
//
// A thread start costs some 25 us, most of it on the starting thread. So the caller
// starts a thread only when no start is under way; while one is, its run waits in the
// set's waiting list, in its record, and each new thread first starts threads for the
// waiting runs, up to kStartsAtOnce under way, before it runs its own. A thread whose
// run ends takes a waiting run before it parks.
#include "internal/client_threads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "endpoint.h"
#include "internal/seams.h"
#include "server_settings.h"

namespace qf {

struct ClientThreads;

namespace {

// One thread of a set. While it is parked, whoever unlinks it (a hand-over, a close)
// sets its fate under the set's lock.
struct Worker {
  ClientThreads* threads = nullptr;
  std::condition_variable wake;
  void* arg = nullptr;      // its next run
  bool given = false;       // arg has been handed over
  bool dismissed = false;   // the set is closed: it ends
  Worker* older = nullptr;  // the parked list
  Worker* newer = nullptr;
  Worker* next = nullptr;       // the set's free list, or its waiting list
  Worker* next_made = nullptr;  // every record the set made
};

// Thread starts under way at once: one alone is slower than the caller's own starts
// (each waits for the last thread to be scheduled); three took a crowd on fastest, and
// four measured no faster, the starts contending for the same kernel locks.
constexpr int kStartsAtOnce = 3;

// For tests: a count seen means what the thread did before changing it is seen too.
std::atomic<int> parked_total{0};
std::atomic<int> alive_total{0};

}  // namespace

struct ClientThreads {
  ClientThreads(void* (*r)(void*), void (*f)(void*)) : routine(r), refused(f) {}
  ~ClientThreads() {
    while (Worker* w = made) {
      made = w->next_made;
      delete w;
    }
  }

  void* (*routine)(void*);
  void (*refused)(void*);
  std::atomic<int> holders{1};  // the owner and every thread of the set
  std::mutex lock;              // guards what follows and every Worker listed
  std::condition_variable left;  // a dismissed thread has let the set go
  Worker* newest = nullptr;
  Worker* oldest = nullptr;
  Worker* free = nullptr;  // records of ended threads
  Worker* made = nullptr;
  Worker* waiting = nullptr;  // runs waiting for a thread start, oldest first
  Worker* waiting_last = nullptr;
  int starting = 0;  // thread starts under way
  int parked = 0;
  int leaving = 0;  // dismissed threads still in park()
  bool closed = false;
};

namespace {

void link(ClientThreads* t, Worker* w) {
  w->older = t->newest;
  w->newer = nullptr;
  (t->newest != nullptr ? t->newest->newer : t->oldest) = w;
  t->newest = w;
  ++t->parked;
  parked_total.fetch_add(1, std::memory_order_release);
}

void unlink(ClientThreads* t, Worker* w) {
  (w->older != nullptr ? w->older->newer : t->oldest) = w->newer;
  (w->newer != nullptr ? w->newer->older : t->newest) = w->older;
  --t->parked;
  parked_total.fetch_sub(1, std::memory_order_release);
}

void let_go(ClientThreads* t) {
  if (t->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void give_back(ClientThreads* t, Worker* w) {
  w->next = t->free;
  t->free = w;
}

Worker* take_waiting(ClientThreads* t) {
  Worker* w = t->waiting;
  if (w != nullptr && (t->waiting = w->next) == nullptr) t->waiting_last = nullptr;
  return w;
}

void add_waiting(ClientThreads* t, Worker* w) {
  w->next = nullptr;
  (t->waiting_last != nullptr ? t->waiting_last->next : t->waiting) = w;
  t->waiting_last = w;
}

// Waits for the next run: true with w->arg set, false when the thread is to end (no
// room, its idle time passed, or the set was closed).
bool park(ClientThreads* t, Worker* w) {
  std::unique_lock guard(t->lock);
  if (Worker* waiting = take_waiting(t)) {
    w->arg = waiting->arg;
    give_back(t, waiting);
    return true;
  }
  if (t->closed || t->parked >= get_parked_threads()) return false;
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(get_parked_thread_idle_ms());
  w->given = w->dismissed = false;
  link(t, w);
  if (!w->wake.wait_until(guard, until, [w] { return w->given || w->dismissed; })) {
    unlink(t, w);
    return false;
  }
  if (w->dismissed) {
    if (--t->leaving == 0) t->left.notify_all();
    return false;
  }
  return true;
}

void* run_thread(void* record);

// Starts a thread for w, its run set, once the caller has counted the start in
// t->starting. 0, or the start's error with the count taken back and w freed.
int start(ClientThreads* t, Worker* w) {
  t->holders.fetch_add(1, std::memory_order_relaxed);
  alive_total.fetch_add(1, std::memory_order_relaxed);
  pthread_t thread;
  int err = seams::start_thread(&thread, run_thread, w);
  if (err != 0) {
    alive_total.fetch_sub(1, std::memory_order_relaxed);
    t->holders.fetch_sub(1, std::memory_order_relaxed);  // the caller's hold remains
    std::lock_guard guard(t->lock);
    --t->starting;
    give_back(t, w);
    return err;
  }
  pthread_detach(thread);
  return 0;
}

// Starts threads for the waiting runs, up to kStartsAtOnce under way; a run whose start
// fails is refused. A new thread calls it first, its own start no longer counted.
void start_waiting(ClientThreads* t, bool own_start_done) {
  for (;;) {
    Worker* w;
    {
      std::lock_guard guard(t->lock);
      if (own_start_done) --t->starting;
      own_start_done = false;
      if (t->closed || t->starting >= kStartsAtOnce || (w = take_waiting(t)) == nullptr) return;
      ++t->starting;
    }
    void* arg = w->arg;  // w is the set's again once a start fails
    if (start(t, w) != 0) t->refused(arg);
  }
}

void* run_thread(void* record) {
  auto* w = static_cast<Worker*>(record);
  ClientThreads* t = w->threads;
  start_waiting(t, true);
  do {
    serrno = SERR_OK;  // each run begins as on a thread of its own
    t->routine(w->arg);
  } while (park(t, w));
  {
    std::lock_guard guard(t->lock);
    give_back(t, w);
  }
  alive_total.fetch_sub(1, std::memory_order_release);
  let_go(t);
  return nullptr;
}

// A record for a new thread: an ended thread's, else a new one (null when memory runs out).
Worker* take_record(ClientThreads* t) {
  {
    std::lock_guard guard(t->lock);
    if (Worker* w = t->free) {
      t->free = w->next;
      return w;
    }
  }
  Worker* w = seams::make<Worker>();
  if (w == nullptr) return nullptr;
  w->threads = t;
  std::lock_guard guard(t->lock);
  w->next_made = t->made;
  t->made = w;
  return w;
}

}  // namespace

ClientThreads* client_threads_create(void* (*routine)(void*), void (*refused)(void*)) {
  return seams::make<ClientThreads>(routine, refused);
}

int client_threads_run(ClientThreads* t, void* arg) {
  {
    std::unique_lock guard(t->lock);
    if (t->closed) return EAGAIN;
    if (Worker* w = t->newest) {
      unlink(t, w);
      w->arg = arg;
      w->given = true;
      guard.unlock();
      // The record stays the set's, which the caller holds: at worst it wakes another
      // thread that has taken it since, for nothing.
      w->wake.notify_one();
      return 0;
    }
  }
  Worker* w = take_record(t);
  if (w == nullptr) return EAGAIN;
  w->arg = arg;
  {
    std::lock_guard guard(t->lock);
    if (t->closed) {
      give_back(t, w);
      return EAGAIN;
    }
    if (t->starting > 0) {  // the thread that start gives starts one for it
      add_waiting(t, w);
      return 0;
    }
    ++t->starting;
  }
  int err = start(t, w);
  // Runs that came while this start was under way would wait for it in vain.
  if (err != 0) start_waiting(t, false);
  return err;
}

void client_threads_close(ClientThreads* t) {
  {
    std::unique_lock guard(t->lock);
    t->closed = true;
    while (Worker* w = t->newest) {
      unlink(t, w);
      w->dismissed = true;
      ++t->leaving;
      w->wake.notify_one();
    }
    while (Worker* w = take_waiting(t)) give_back(t, w);
    t->left.wait(guard, [t] { return t->leaving == 0; });
  }
  let_go(t);
}

int client_threads_parked() {
  return parked_total.load(std::memory_order_acquire);
}

int client_threads_alive() {
  return alive_total.load(std::memory_order_acquire);
}

}  // namespace qf

// client_threads: each set keeps its parked threads in a list, newest last. The newest
// takes the next client, its stack and caches still warm; the oldest are the first to
// reach their idle time when fewer clients come. A parked thread's record lives on its
// own stack and is listed under the set's lock, so parking allocates nothing.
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

namespace {

// One parked thread. Whoever unlinks it (a hand-over, a close) sets its fate.
struct Parked {
  std::condition_variable wake;
  void* arg = nullptr;
  bool given = false;      // arg is its next run
  bool dismissed = false;  // the set is closed: it ends
  Parked* older = nullptr;
  Parked* newer = nullptr;
};

// For tests: a count seen means what the thread did before changing it is seen too.
std::atomic<int> parked_total{0};
std::atomic<int> alive_total{0};

}  // namespace

struct ClientThreads {
  explicit ClientThreads(void* (*r)(void*)) : routine(r) {}

  void* (*routine)(void*);
  std::atomic<int> holders{1};  // the owner and every thread of the set
  std::mutex lock;              // guards what follows and every Parked listed
  std::condition_variable left;  // a dismissed thread has let the set go
  Parked* newest = nullptr;
  Parked* oldest = nullptr;
  int parked = 0;
  int leaving = 0;  // dismissed threads still in park()
  bool closed = false;
};

namespace {

void link(ClientThreads* t, Parked* p) {
  p->older = t->newest;
  p->newer = nullptr;
  (t->newest != nullptr ? t->newest->newer : t->oldest) = p;
  t->newest = p;
  ++t->parked;
  parked_total.fetch_add(1, std::memory_order_release);
}

void unlink(ClientThreads* t, Parked* p) {
  (p->older != nullptr ? p->older->newer : t->oldest) = p->newer;
  (p->newer != nullptr ? p->newer->older : t->newest) = p->older;
  --t->parked;
  parked_total.fetch_sub(1, std::memory_order_release);
}

void let_go(ClientThreads* t) {
  if (t->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

// Waits for the next run: true with *arg set, false when the thread is to end (no
// room, its idle time passed, or the set was closed).
bool park(ClientThreads* t, void** arg) {
  Parked me;
  std::unique_lock guard(t->lock);
  if (t->closed || t->parked >= get_parked_threads()) return false;
  auto until = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(get_parked_thread_idle_ms());
  link(t, &me);
  if (!me.wake.wait_until(guard, until, [&me] { return me.given || me.dismissed; })) {
    unlink(t, &me);
    return false;
  }
  if (me.dismissed) {
    if (--t->leaving == 0) t->left.notify_all();
    return false;
  }
  *arg = me.arg;
  return true;
}

struct Start {
  ClientThreads* threads;
  void* arg;
};

void* run_thread(void* start_arg) {
  auto* start = static_cast<Start*>(start_arg);
  ClientThreads* t = start->threads;
  void* arg = start->arg;
  delete start;
  do {
    serrno = SERR_OK;  // each run begins as on a thread of its own
    t->routine(arg);
  } while (park(t, &arg));
  alive_total.fetch_sub(1, std::memory_order_release);
  let_go(t);
  return nullptr;
}

}  // namespace

ClientThreads* client_threads_create(void* (*routine)(void*)) {
  return seams::make<ClientThreads>(routine);
}

int client_threads_run(ClientThreads* t, void* arg) {
  {
    std::lock_guard guard(t->lock);
    if (t->closed) return EAGAIN;
    if (Parked* p = t->newest) {
      unlink(t, p);
      p->arg = arg;
      p->given = true;
      // Under the lock: once it is released the thread may run, end, and take its
      // record with it.
      p->wake.notify_one();
      return 0;
    }
  }
  auto* start = seams::make<Start>(Start{t, arg});
  if (start == nullptr) return EAGAIN;
  t->holders.fetch_add(1, std::memory_order_relaxed);
  alive_total.fetch_add(1, std::memory_order_relaxed);
  pthread_t thread;
  int err = seams::start_thread(&thread, run_thread, start);
  if (err != 0) {
    alive_total.fetch_sub(1, std::memory_order_relaxed);
    t->holders.fetch_sub(1, std::memory_order_relaxed);  // the caller's hold remains
    delete start;
    return err;
  }
  pthread_detach(thread);
  return 0;
}

void client_threads_close(ClientThreads* t) {
  {
    std::unique_lock guard(t->lock);
    t->closed = true;
    while (Parked* p = t->newest) {
      unlink(t, p);
      p->dismissed = true;
      ++t->leaving;
      p->wake.notify_one();
    }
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

// thread_rules: the thread rules of the server front that are cheap to check, asserted
// in a debug build and free in any other:
// - one thread attaches a client, and only it uses the client's reader;
// - one thread at a time reads a request connection;
// - no registry lock is held across a send.
// Header only: the registry counts its locks here, the connection module checks them.
#pragma once

#include <cassert>
#include <shared_mutex>

namespace qf::thread_rules {

#ifndef NDEBUG
// The registry locks the calling thread holds, shared or exclusive.
inline thread_local int registry_locks_held = 0;
#endif

// Before a send: the registry lock is never held across one.
inline void no_registry_lock() {
#ifndef NDEBUG
  assert(registry_locks_held == 0 && "a send under a registry lock");
#endif
}

// The registry's lock: a shared mutex that, in a debug build, counts what this thread
// holds of it, for no_registry_lock.
class RegistryMutex {
 public:
  void lock() {
    mutex_.lock();
    held(1);
  }
  bool try_lock() {
    bool got = mutex_.try_lock();
    if (got) held(1);
    return got;
  }
  void unlock() {
    held(-1);
    mutex_.unlock();
  }
  void lock_shared() {
    mutex_.lock_shared();
    held(1);
  }
  bool try_lock_shared() {
    bool got = mutex_.try_lock_shared();
    if (got) held(1);
    return got;
  }
  void unlock_shared() {
    held(-1);
    mutex_.unlock_shared();
  }

 private:
  static void held([[maybe_unused]] int change) {
#ifndef NDEBUG
    registry_locks_held += change;
#endif
  }

  std::shared_mutex mutex_;
};

}  // namespace qf::thread_rules

// client: the registry. Identifiers index slots in fixed blocks (an arena), so a
// Client record never moves; a live client's slot points to its Live state, and the
// live clients form a list in identifier order, so a walk over them costs what they
// are, not every identifier ever given.
//
// Lifetime: a Live is held by the registry, by its client thread while it runs
// (client_attach) and by every call in flight on it (a reference count). Removal
// unlinks it, closes its connections and drops the registry's hold; the last holder
// releases it and turns the record into a tombstone (32 bytes with its slot) whose
// endpoint pointers lead to one shared closed endpoint. The arena itself lives until
// clean_clientlist and every Live made in it are gone.
#include "client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "registry.h"
#include "request_reader.h"
#include "server_front.h"
#include "server_settings.h"
#include "internal/seams.h"
#include "internal/stream_front.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// What a departed client's record points to: no connection, the stream operations.
// Nothing writes to it; a send or receive through it fails on descriptor -1.
ServerSocket closed_endpoint = {SERV_TCP, -1, -1, {}, {}, sizeof(sockaddr_in),
                                server_bind_tcp, server_receive_tcp, server_send_tcp,
                                server_accept_tcp};

// A connection's send lock. A sender waits for it up to its deadline; it is built on a
// condition variable, not a timed mutex, so that sanitizers see every wait.
class SendLock {
 public:
  void lock() {
    std::unique_lock guard(state_);
    free_.wait(guard, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(state_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  bool try_lock_until(Clock::time_point deadline) {
    std::unique_lock guard(state_);
    if (!free_.wait_until(guard, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(state_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex state_;
  std::condition_variable free_;
  bool held_ = false;
};

struct Live;

struct Slot {
  Client client;
  Live* live;  // null once the client has been removed; Registry::lock
};

constexpr std::size_t kBlockSlots = 1024;

struct Arena {
  std::vector<std::unique_ptr<Slot[]>> blocks;
  std::size_t count = 0;  // slots given out, that is identifiers

  Slot* at(std::size_t id) const { return &blocks[id / kBlockSlots][id % kBlockSlots]; }
  // The slot whose record this is, or null when the record is not one of ours.
  Slot* slot_of(const Client* client) const {
    if (client->id < 0 || static_cast<std::size_t>(client->id) >= count) return nullptr;
    Slot* slot = at(static_cast<std::size_t>(client->id));
    return &slot->client == client ? slot : nullptr;
  }
};

struct Live {
  Slot* slot;
  std::shared_ptr<Arena> arena;  // keeps the record alive across clean_clientlist
  ServerSocket* request;
  ServerSocket* notification;
  const void* origin;
  std::atomic<int> holders{1};
  std::atomic<bool> removed{false};
  // A client thread has attached it. A thread started for an earlier client of the same
  // identifier (clean_clientlist gave it again) may come first: one of them serves it.
  std::atomic<bool> served{false};
  Live* previous = nullptr;  // the live list; Registry::lock
  Live* next = nullptr;

  // Guards request->client_fd, every send on the request connection and `readers`.
  // A receive does not hold it while it waits; it counts itself instead.
  SendLock request_lock;
  std::condition_variable_any reader_done;
  int readers = 0;
  // Guards notification->client_fd and every send on the notification connection.
  SendLock notification_lock;
  std::atomic<bool> notification_closed{false};
  // A sender that gave up waiting for the lock asks its holder to close the connection.
  std::atomic<bool> close_asked{false};
  // Made and used by the thread that serves the client; released with the rest of the
  // Live, so a tombstone keeps none of its buffer.
  std::unique_ptr<RequestReader> reader;
};

}  // namespace

// Taken before any per-client lock, never while one is held; never held across a
// close, a send or the departure handler.
struct Registry {
  std::shared_mutex lock;  // guards everything below, the slots and the live list
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();
  Live* first = nullptr;  // live clients, identifier order
  Live* last = nullptr;
  int live = 0;
  std::atomic<DepartureHandler> on_departure{nullptr};
};

Registry* registry_create() {
  return new Registry;
}

namespace {

// The server front owns the one registry (server_front); this module gives its shape.
Registry& registry() {
  return *front_registry();
}

// The Live the calling client thread holds (client_attach), if any. Its own requests
// and replies, the bulk of all traffic, find it without the registry lock.
thread_local Live* attached = nullptr;

void release(Live* live);

// A hold on the Live of a record, for one call.
class Hold {
 public:
  // foreign: the record is none of the registry's (a Client built by hand).
  Hold(const Client* client, bool* foreign) {
    *foreign = false;
    if (attached != nullptr && &attached->slot->client == client) {
      live_ = attached;
      live_->holders.fetch_add(1);
      return;
    }
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    Slot* slot = r.arena->slot_of(client);
    if (slot == nullptr) {
      *foreign = true;
      return;
    }
    live_ = slot->live;
    if (live_ != nullptr) live_->holders.fetch_add(1);
  }
  ~Hold() {
    if (live_ != nullptr) release(live_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Live* get() const { return live_; }

 private:
  Live* live_ = nullptr;
};

// With the last hold gone no thread can reach the Live: the record becomes a tombstone.
void release(Live* live) {
  if (live->holders.fetch_sub(1) != 1) return;
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    live->slot->client.request = &closed_endpoint;
    live->slot->client.notification = &closed_endpoint;
  }
  std::free(live->request);
  std::free(live->notification);
  delete live;
}

// With the notification lock held.
void close_notification_locked(Live* live) {
  if (live->notification->client_fd >= 0) server_close_client(live->notification);
  live->notification->client_fd = -1;
  live->notification_closed = true;
}

// Closes both connections of a Live that its caller has just unlinked (so no one else
// closes them). Shutting down first wakes a receive or a send waiting on them, so the
// locks below are had at once; a descriptor is closed only when no receive still uses
// it, and never reused under a thread that holds the old number.
void close_connections(Live* live) {
  ServerSocket* request = live->request;
  // Only the remover closes the request connection, so its number is still ours here.
  if (request->client_fd >= 0) ::shutdown(request->client_fd, SHUT_RDWR);
  {
    std::unique_lock guard(live->request_lock);
    live->reader_done.wait(guard, [live] { return live->readers == 0; });
    if (request->client_fd >= 0) server_close_client(request);
    request->client_fd = -1;
  }
  // A failed send may close the notification connection: its number is read under the
  // lock. A sender holding the lock is bounded by its deadline.
  std::lock_guard guard(live->notification_lock);
  close_notification_locked(live);
}

// Unlinks, closes and tells the server program, unless someone already removed it.
// The caller holds the Live for the call.
void remove_live(Live* live) {
  Registry& r = registry();
  int id;
  {
    std::lock_guard guard(r.lock);
    if (live->removed) return;
    live->removed = true;
    live->slot->live = nullptr;
    (live->previous ? live->previous->next : r.first) = live->next;
    (live->next ? live->next->previous : r.last) = live->previous;
    --r.live;
    id = live->slot->client.id;
  }
  close_connections(live);
  if (DepartureHandler handler = r.on_departure.load()) handler(id);
  release(live);  // the registry's hold
}

// The live clients for which keep() holds, each held for the caller.
template <typename Keep>
std::vector<Live*> hold_live(Keep keep) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  std::vector<Live*> held;
  if (seams::refuse_allocation()) throw std::bad_alloc();
  held.reserve(static_cast<std::size_t>(r.live));  // the one allocation: nothing held yet
  for (Live* live = r.first; live != nullptr; live = live->next) {
    if (!keep(live)) continue;
    live->holders.fetch_add(1);
    held.push_back(live);
  }
  return held;
}

// Removes every live client for which keep() holds; without the memory to list them
// first, one at a time.
template <typename Keep>
void remove_each(Keep keep) {
  std::vector<Live*> held;
  try {
    held = hold_live(keep);
  } catch (const std::bad_alloc&) {
    Registry& r = registry();
    for (;;) {
      Live* live = nullptr;
      {
        std::shared_lock guard(r.lock);
        for (Live* l = r.first; l != nullptr && live == nullptr; l = l->next)
          if (keep(l)) live = l;
        if (live == nullptr) return;
        live->holders.fetch_add(1);
      }
      remove_live(live);  // unlinks it, so the next round finds another
      release(live);
    }
  }
  for (Live* live : held) {
    remove_live(live);
    release(live);
  }
}

Clock::time_point send_deadline() {
  return Clock::now() + std::chrono::milliseconds(get_send_deadline_ms());
}

// One message on a connection of a live client, within the deadline, which also
// bounds the wait for the connection's lock (*gave_up when that wait ran out).
int send_within(Live* live, bool notification, const char* text, Clock::time_point deadline,
                bool* gave_up) {
  ServerSocket* endpoint = notification ? live->notification : live->request;
  std::unique_lock guard(notification ? live->notification_lock : live->request_lock,
                         std::defer_lock);
  if (!guard.try_lock_until(deadline)) {
    *gave_up = true;
    server_send_failed(ETIMEDOUT);
    return 0;
  }
  if (endpoint->client_fd < 0) {  // closed by a removal or a failed notification
    serrno = SERR_SEND;
    return 0;
  }
  int sent = endpoint->send != server_send_tcp
                 ? endpoint->send(endpoint, text)
                 : server_send_tcp_until(endpoint, text, std::strlen(text), deadline, nullptr);
  if (notification && (!sent || live->close_asked)) close_notification_locked(live);
  if (!notification && !sent && endpoint->client_fd >= 0) {
    // A reply lost or cut leaves the client's stream of replies unusable: its thread
    // reads the end of the stream next and ends it.
    ::shutdown(endpoint->client_fd, SHUT_RDWR);
  }
  return sent;
}

// ---- notify_all's batch ----

struct Pending {
  Live* live;
  std::size_t sent = 0;
  bool locked = false;
  bool done = false;
};

// With the lock held: writes what the socket takes now. 1 all sent, 0 failed (line
// written, connection closed), -1 would block.
int push_some(Pending& p, const char* text, std::size_t length) {
  ServerSocket* endpoint = p.live->notification;
  if (endpoint->send != server_send_tcp) {  // not a stream of ours: the slot, as it is
    if (endpoint->send(endpoint, text)) return 1;
    close_notification_locked(p.live);
    return 0;
  }
  while (p.sent < length) {
    ssize_t n = ::send(endpoint->client_fd, text + p.sent, length - p.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      p.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    server_send_failed(errno);
    close_notification_locked(p.live);
    return 0;
  }
  return 1;
}

}  // namespace

// ---- Registry ----

int add_client(ServerSocket* request, ServerSocket* notification) {
  return add_client_from(request, notification, nullptr);
}

int add_client_from(ServerSocket* request, ServerSocket* notification, const void* origin) {
  if (request == nullptr || notification == nullptr) return -1;
  auto* live = seams::make<Live>();
  if (live == nullptr) return -1;
  live->request = server_clone(request);
  live->notification = server_clone(notification);
  live->origin = origin;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  Arena& arena = *r.arena;
  try {
    if (live->request == nullptr || live->notification == nullptr) throw std::bad_alloc();
    if (arena.count == arena.blocks.size() * kBlockSlots) {
      if (seams::refuse_allocation()) throw std::bad_alloc();
      arena.blocks.emplace_back(new Slot[kBlockSlots]());
    }
  } catch (const std::bad_alloc&) {
    guard.unlock();
    std::free(live->request);
    std::free(live->notification);
    delete live;
    return -1;
  }
  int id = static_cast<int>(arena.count++);
  Slot* slot = arena.at(static_cast<std::size_t>(id));
  slot->client = Client{id, live->request, live->notification};
  slot->live = live;
  live->slot = slot;
  live->arena = r.arena;
  live->previous = r.last;
  (r.last ? r.last->next : r.first) = live;
  r.last = live;
  ++r.live;
  return id;
}

Client* get_client(int id) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return nullptr;
  Slot* slot = r.arena->at(static_cast<std::size_t>(id));
  return slot->live != nullptr ? &slot->client : nullptr;
}

void remove_client(int id) {
  Live* live = nullptr;
  {
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return;
    live = r.arena->at(static_cast<std::size_t>(id))->live;
    if (live == nullptr) return;
    live->holders.fetch_add(1);
  }
  remove_live(live);
  release(live);
}

void clean_clientlist() {
  Registry& r = registry();
  // A fresh arena first: a client added meanwhile lands in it and stays registered.
  // Without memory for one, the identifiers go on from where they are.
  std::shared_ptr<Arena> fresh;
  if (!seams::refuse_allocation()) {
    try {
      fresh = std::make_shared<Arena>();
    } catch (const std::bad_alloc&) {
    }
  }
  std::shared_ptr<Arena> old;
  {
    std::lock_guard guard(r.lock);
    old = r.arena;
    if (fresh != nullptr) r.arena = std::move(fresh);
  }
  remove_each([&old](Live* l) { return l->arena == old; });
}

int get_number_client() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return static_cast<int>(r.arena->count);
}

int live_client_count() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return r.live;
}

void set_departure_handler(DepartureHandler handler) {
  registry().on_departure.store(handler);
}

void remove_clients_from(const void* origin) {
  remove_each([origin](Live* l) { return l->origin == origin; });
}

// ---- Sends and receives ----

int client_send_request(Client* client, const char* text) {
  if (client == nullptr || text == nullptr) return 0;
  bool foreign;
  Hold hold(client, &foreign);
  if (foreign) return client->request->send(client->request, text);
  Live* live = hold.get();
  if (live == nullptr || live->removed) {
    serrno = SERR_SEND;
    return 0;
  }
  bool gave_up = false;
  if (send_within(live, false, text, send_deadline(), &gave_up)) return 1;
  if (gave_up) {  // the holder's own reply is under way; this one is lost all the same
    std::lock_guard guard(live->request_lock);
    if (live->request->client_fd >= 0) ::shutdown(live->request->client_fd, SHUT_RDWR);
  }
  return 0;
}

int client_send_notification(Client* client, const char* text) {
  if (client == nullptr || text == nullptr) return 0;
  bool foreign;
  Hold hold(client, &foreign);
  if (foreign) return client->notification->send(client->notification, text);
  Live* live = hold.get();
  if (live == nullptr || live->removed || live->notification_closed) {
    serrno = SERR_SEND;
    return 0;
  }
  bool gave_up = false;
  if (send_within(live, true, text, send_deadline(), &gave_up)) return 1;
  if (gave_up) {
    live->close_asked = true;  // its holder closes it when done
    if (live->notification_lock.try_lock()) {
      close_notification_locked(live);
      live->notification_lock.unlock();
    }
  }
  return 0;
}

int client_notify_all(const char* text, void (*failed)()) {
  // Every allocation comes before the first lock is taken: a lack of memory fails the
  // whole call once, and leaves no lock held.
  std::vector<Live*> held;
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  std::vector<Pending*> polled;
  try {
    held = hold_live([](Live* l) { return !l->notification_closed; });
    if (seams::refuse_allocation()) throw std::bad_alloc();
    pending.reserve(held.size());
    fds.reserve(held.size());
    polled.reserve(held.size());
  } catch (const std::bad_alloc&) {
    for (Live* live : held) release(live);
    if (failed != nullptr) failed();
    return 1;
  }
  for (Live* live : held) pending.push_back(Pending{live});
  const std::size_t length = std::strlen(text);
  const Clock::time_point deadline = send_deadline();
  int failures = 0;
  auto finish = [&](Pending& p, int result) {
    if (result < 0) return;  // would block: stays pending
    // Only under its lock: a connection whose lock another sender holds is closed by
    // that sender, when it sees close_asked.
    if (p.locked && p.live->close_asked) close_notification_locked(p.live);
    if (p.locked) p.live->notification_lock.unlock();
    p.locked = false;
    p.done = true;
    if (result == 0) {
      ++failures;
      if (failed != nullptr) failed();
    }
  };
  // Locks it when free; then writes what goes out now.
  auto step = [&](Pending& p) {
    if (!p.locked) {
      if (!p.live->notification_lock.try_lock()) return;
      p.locked = true;
      if (p.live->notification->client_fd < 0) {  // closed meanwhile: skipped
        p.live->notification_lock.unlock();
        p.locked = false;
        p.done = true;
        return;
      }
    }
    finish(p, push_some(p, text, length));
  };
  for (Pending& p : pending) step(p);

  for (;;) {
    fds.clear();
    polled.clear();
    bool lock_waits = false;
    for (Pending& p : pending) {
      if (p.done) continue;
      if (!p.locked) {
        lock_waits = true;
        continue;
      }
      fds.push_back({p.live->notification->client_fd, POLLOUT, 0});
      polled.push_back(&p);
    }
    if (fds.empty() && !lock_waits) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // A lock held elsewhere is tried again every few milliseconds.
    int timeout = static_cast<int>(lock_waits ? std::min<long long>(left, 2) : left);
    ::poll(fds.data(), fds.size(), timeout);
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0) step(*polled[k]);
    for (Pending& p : pending)
      if (!p.done && !p.locked) step(p);
  }
  // The deadline has passed for whatever is left.
  for (Pending& p : pending) {
    if (p.done) continue;
    server_send_failed(ETIMEDOUT);
    if (p.locked) {
      close_notification_locked(p.live);
    } else {
      p.live->close_asked = true;  // its holder closes it
    }
    finish(p, 0);
  }
  for (Live* live : held) release(live);
  return failures;
}

ssize_t client_receive_request(Client* client, char* buffer, std::size_t length) {
  bool foreign;
  Hold hold(client, &foreign);
  if (foreign) return client->request->receive(client->request, buffer, length);
  Live* live = hold.get();
  auto removed = [&] {
    std::memset(buffer, 0, length);
    serrno = SERR_RECEIVE;
    return -1;
  };
  if (live == nullptr) return removed();
  ServerSocket endpoint;  // a copy, so the wait needs no lock on the record
  {
    std::lock_guard guard(live->request_lock);
    if (live->request->client_fd < 0) return removed();
    endpoint = *live->request;
    ++live->readers;
  }
  ssize_t got = endpoint.receive(&endpoint, buffer, length);
  std::lock_guard guard(live->request_lock);
  --live->readers;
  live->reader_done.notify_all();
  return got;
}

namespace {

// poll(2) for input, restarted after a signal with the time that is left.
int poll_readable(int fd, int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return 1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout_ms = left > 0 ? static_cast<int>(left) : 0;
  }
}

void set_cork(int fd, bool hold) {
  int on = hold ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

int client_wait_request(Client* client, int timeout_ms) {
  bool foreign;
  Hold hold(client, &foreign);
  if (foreign) return poll_readable(client->request->client_fd, timeout_ms);
  Live* live = hold.get();
  if (live == nullptr) {
    serrno = SERR_RECEIVE;
    return -1;
  }
  int fd;
  {
    // Counted like a receive: a removal shuts the connection down, which ends the
    // poll, and closes it only once the count is back to zero.
    std::lock_guard guard(live->request_lock);
    if (live->request->client_fd < 0) {  // closed by a removal
      serrno = SERR_RECEIVE;
      return -1;
    }
    fd = live->request->client_fd;
    ++live->readers;
  }
  int ready = poll_readable(fd, timeout_ms);
  std::lock_guard guard(live->request_lock);
  --live->readers;
  live->reader_done.notify_all();
  return ready;
}

void client_hold_replies(Client* client, bool hold) {
  bool foreign;
  Hold held(client, &foreign);
  if (foreign) {
    set_cork(client->request->client_fd, hold);
    return;
  }
  Live* live = held.get();
  if (live == nullptr) return;
  // Under the send lock, so no reply is half-written around the change; a lock that a
  // stuck sender keeps past the deadline leaves the setting as it was.
  std::unique_lock guard(live->request_lock, std::defer_lock);
  if (!guard.try_lock_until(send_deadline())) return;
  if (live->request->client_fd >= 0) set_cork(live->request->client_fd, hold);
}

RequestReader* client_request_reader(Client* client) {
  if (client == nullptr) return nullptr;
  bool foreign;
  Hold hold(client, &foreign);
  Live* live = hold.get();
  if (foreign || live == nullptr) return nullptr;
  // The caller serves the client and holds its Live (client_attach), so the reader
  // outlives this hold. TCP_NODELAY was set when the connection was accepted.
  if (live->reader == nullptr) live->reader.reset(seams::make<RequestReader>());
  return live->reader.get();
}

bool client_removed(const Client* client) {
  bool foreign;
  Hold hold(client, &foreign);
  return !foreign && (hold.get() == nullptr || hold.get()->removed);
}

void client_remove(Client* client) {
  bool foreign;
  Hold hold(client, &foreign);
  if (hold.get() != nullptr) remove_live(hold.get());
}

Client* client_attach(int id) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return nullptr;
  Slot* slot = r.arena->at(static_cast<std::size_t>(id));
  if (slot->live == nullptr || slot->live->served.exchange(true)) return nullptr;
  slot->live->holders.fetch_add(1);
  attached = slot->live;
  return &slot->client;
}

void client_detach(Client* client) {
  if (attached == nullptr || &attached->slot->client != client) return;
  Live* live = attached;
  attached = nullptr;
  release(live);
}

}  // namespace qf

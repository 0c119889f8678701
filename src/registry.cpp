// registry: the records of the connected clients. Identifiers index slots in fixed
// blocks (an arena), so a Client record never moves; a live client's slot points to its
// Live state, and the live clients form a list in identifier order, so a walk over them
// costs what they are, not every identifier ever given. The module makes its one
// registry on first use and never destroys it (detached client threads may reach it
// while the process exits).
//
// Lifetime: a Live is held by the registry, by its client thread while it runs
// (registry_attach) and by every call in flight on it (a reference count). Removal
// unlinks it, turns the record into a tombstone (32 bytes with its slot) whose endpoint
// pointers lead to one shared closed endpoint, closes its connections and drops the
// registry's hold; the last holder releases the rest. The arena itself lives until
// registry_clean and every Live made in it are gone.
#include "internal/registry.h"

#include <netinet/in.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/connection.h"
#include "internal/request_reader.h"
#include "internal/thread_rules.h"
#include "internal/seams.h"

namespace qf {

namespace {

// What a departed client's record points to: no connection, the stream operations.
// Nothing writes to it; a send or receive through it fails on descriptor -1.
ServerSocket closed_endpoint = {SERV_TCP, -1, -1, {}, {}, sizeof(sockaddr_in),
                                server_bind_tcp, server_receive_tcp, server_send_tcp,
                                server_accept_tcp};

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
  std::shared_ptr<Arena> arena;  // keeps the record alive across registry_clean
  ServerSocket* request;
  ServerSocket* notification;
  const void* origin;
  std::atomic<int> holders{1};
  std::atomic<bool> removed{false};
  // A client thread has attached it. A thread started for an earlier client of the same
  // identifier (registry_clean gave it again) may come first: one of them serves it.
  std::atomic<bool> served{false};
#ifndef NDEBUG
  std::thread::id server;  // the thread that attached it, once served
#endif
  Live* previous = nullptr;  // the live list; Registry::lock
  Live* next = nullptr;

  // Over the two endpoint copies above, whose connections they own.
  Connection request_connection{Connection::Role::kRequest};
  Connection notification_connection{Connection::Role::kNotification};
  // Made and used by the thread that serves the client; released with the rest of the
  // Live, so a tombstone keeps none of its buffer.
  std::unique_ptr<RequestReader> reader;
};

// Taken before any per-client lock, never while one is held; never held across a
// close, a send or the departure handler.
struct Registry {
  thread_rules::RegistryMutex lock;  // guards everything below, the slots and the live list
  std::shared_ptr<Arena> arena = std::make_shared<Arena>();
  // arena.get(), for a look-up that takes no lock; changed under the lock.
  std::atomic<const Arena*> current{arena.get()};
  Live* first = nullptr;  // live clients, identifier order
  Live* last = nullptr;
  int live = 0;
  std::atomic<DepartureHandler> on_departure{nullptr};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The Live the calling client thread holds (registry_attach), if any. Its own requests
// and replies, the bulk of all traffic, find it without the registry lock.
thread_local Live* attached = nullptr;

void release(Live* live);

// A hold on the Live of a record, for one call.
class Hold {
 public:
  explicit Hold(const Client* client) {
    // The calling thread's attachment already holds its own client for as long as it
    // runs: nothing is counted.
    if (attached != nullptr && &attached->slot->client == client) {
      live_ = attached;
      counted_ = false;
      return;
    }
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    Slot* slot = r.arena->slot_of(client);
    ours_ = slot != nullptr;
    live_ = ours_ ? slot->live : nullptr;
    if (live_ != nullptr) live_->holders.fetch_add(1);
  }
  ~Hold() {
    if (live_ != nullptr && counted_) release(live_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Null when the record is a removed client's, or none of the registry's.
  Live* get() const { return live_; }
  // A record of the registry's whose client has been removed.
  bool gone() const { return ours_ && (live_ == nullptr || live_->removed); }

 private:
  Live* live_ = nullptr;
  bool ours_ = true;
  bool counted_ = true;
};

// The connection a call on a client goes through, for the call: the registered
// client's own, or one over the slots of a Client built by hand. Null for a removed
// client.
class Use {
 public:
  Use(Client* client, Connection::Role role) : hold_(client) {
    bool request = role == Connection::Role::kRequest;
    if (Live* live = hold_.get()) {
      if (!live->removed) connection_ = request ? &live->request_connection : &live->notification_connection;
    } else if (!hold_.gone()) {
      connection_ = &over_.emplace(role, request ? client->request : client->notification);
    }
  }
  Connection* get() const { return connection_; }

 private:
  Hold hold_;
  std::optional<Connection> over_;
  Connection* connection_ = nullptr;
};

// With the last hold gone no thread can reach the Live: what it held goes.
void release(Live* live) {
  if (live->holders.fetch_sub(1) != 1) return;
  std::free(live->request);
  std::free(live->notification);
  delete live;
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
    // The record becomes a tombstone here, by the remover, so that whoever removed a
    // client and then reads its record sees it closed, without racing the last holder.
    live->slot->client.request = &closed_endpoint;
    live->slot->client.notification = &closed_endpoint;
    (live->previous ? live->previous->next : r.first) = live->next;
    (live->next ? live->next->previous : r.last) = live->previous;
    --r.live;
    id = live->slot->client.id;
  }
  // Shutting the request connection down first wakes a receive or a send waiting on it.
  live->request_connection.close();
  live->notification_connection.close();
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

// A served client's reader and request connection are its thread's alone.
void assert_served_here([[maybe_unused]] const Live* live) {
#ifndef NDEBUG
  assert((!live->served || live->server == std::this_thread::get_id()) &&
         "a client's reader used off the thread that attached it");
#endif
}

}  // namespace

// ---- Records ----

int registry_add_from(ServerSocket* request, ServerSocket* notification, const void* origin) {
  if (request == nullptr || notification == nullptr) return -1;
  auto* live = seams::make<Live>();
  if (live == nullptr) return -1;
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  Arena& arena = *r.arena;
  try {
    if (arena.count == arena.blocks.size() * kBlockSlots) {
      if (seams::refuse_allocation()) throw std::bad_alloc();
      arena.blocks.emplace_back(new Slot[kBlockSlots]());
    }
  } catch (const std::bad_alloc&) {
    guard.unlock();
    delete live;  // the copies stay the caller's
    return -1;
  }
  live->request = request;
  live->notification = notification;
  live->request_connection.own(request);
  live->notification_connection.own(notification);
  live->origin = origin;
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

Client* registry_get(int id) {
  Registry& r = registry();
  // The calling client thread's own client, whom its handlers answer, without the lock:
  // its identifier still names it while it is not removed and its arena is the current
  // one (registry_clean changes the arena before it removes the old clients).
  if (Live* live = attached; live != nullptr && live->slot->client.id == id && !live->removed &&
                             live->arena.get() == r.current.load())
    return &live->slot->client;
  std::shared_lock guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return nullptr;
  Slot* slot = r.arena->at(static_cast<std::size_t>(id));
  return slot->live != nullptr ? &slot->client : nullptr;
}

void registry_remove_id(int id) {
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

void registry_clean() {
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
    r.current.store(r.arena.get());
  }
  remove_each([&old](Live* l) { return l->arena == old; });
}

int registry_ids_given() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return static_cast<int>(r.arena->count);
}

int registry_live_count() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return r.live;
}

void registry_set_departure_handler(DepartureHandler handler) {
  registry().on_departure.store(handler);
}

void registry_remove_from(const void* origin) {
  remove_each([origin](Live* l) { return l->origin == origin; });
}

// ---- Sends and receives ----

int registry_send_request(Client* client, const char* text) {
  if (client == nullptr || text == nullptr) return 0;
  // A handler answering the client its thread serves: its attachment holds the record.
  if (Live* live = attached; live != nullptr && &live->slot->client == client && !live->removed)
    return live->request_connection.send(text);
  Use use(client, Connection::Role::kRequest);
  if (use.get() == nullptr) {
    serrno = SERR_SEND;
    return 0;
  }
  return use.get()->send(text);
}

int registry_send_notification(Client* client, const char* text) {
  if (client == nullptr || text == nullptr) return 0;
  Use use(client, Connection::Role::kNotification);
  if (use.get() == nullptr) {
    serrno = SERR_SEND;
    return 0;
  }
  return use.get()->send(text, send_deadline());
}

int registry_notify_all(const char* text, void (*failed)()) {
  // The snapshot is the one allocation before the batch's own: a lack of memory fails
  // the whole call once.
  std::vector<Live*> held;
  std::vector<Connection*> batch;
  try {
    held = hold_live([](Live* l) { return !l->notification_connection.closed(); });
    if (seams::refuse_allocation()) throw std::bad_alloc();
    batch.reserve(held.size());
  } catch (const std::bad_alloc&) {
    for (Live* live : held) release(live);
    if (failed != nullptr) failed();
    return 1;
  }
  for (Live* live : held) batch.push_back(&live->notification_connection);
  int failures = Connection::send_batch(batch, text, send_deadline(), failed);
  for (Live* live : held) release(live);
  return failures;
}

ssize_t registry_receive_request(Client* client, char* buffer, std::size_t length) {
  Use use(client, Connection::Role::kRequest);
  if (use.get() == nullptr) {
    std::memset(buffer, 0, length);
    serrno = SERR_RECEIVE;
    return -1;
  }
  return use.get()->receive(buffer, length);
}

RequestReader* registry_request_reader(Client* client, Connection** connection) {
  *connection = nullptr;
  if (client == nullptr) return nullptr;
  Hold hold(client);
  Live* live = hold.get();
  if (live == nullptr) return nullptr;
  // The caller serves the client and holds its Live (registry_attach), so the connection
  // and the reader outlive this hold. TCP_NODELAY was set when the connection was
  // accepted.
  *connection = &live->request_connection;
  assert_served_here(live);
  if (live->reader == nullptr) live->reader.reset(seams::make<RequestReader>());
  return live->reader.get();
}

bool registry_stream_ended(Client* client) {
  if (client == nullptr) return false;
  Hold hold(client);
  Live* live = hold.get();
  if (live != nullptr) assert_served_here(live);
  return live != nullptr && live->reader != nullptr && live->reader->ended();
}

bool registry_removed(const Client* client) {
  return Hold(client).gone();
}

void registry_remove(Client* client) {
  Hold hold(client);
  if (hold.get() != nullptr) remove_live(hold.get());
}

Client* registry_attach(int id) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return nullptr;
  Slot* slot = r.arena->at(static_cast<std::size_t>(id));
  if (slot->live == nullptr || slot->live->served.exchange(true)) return nullptr;
  slot->live->holders.fetch_add(1);
#ifndef NDEBUG
  slot->live->server = std::this_thread::get_id();
#endif
  attached = slot->live;
  return &slot->client;
}

void registry_detach(Client* client) {
  if (attached == nullptr || &attached->slot->client != client) return;
  Live* live = attached;
  attached = nullptr;
  release(live);
}

}  // namespace qf

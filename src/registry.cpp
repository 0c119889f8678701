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
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <string>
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
#include "internal/deadline.h"
#include "internal/request_reader.h"
#include "internal/session.h"
#include "protocol.h"
#include "server_settings.h"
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

// What a session client has besides: its token, its kept notifications, and what its
// serving thread waits for while it is suspended.
struct Session {
  char token[kSessionTokenDigits + 1] = {};
  HeldNotifications held;
  int wake = -1;  // an eventfd, readable once a resume is offered
  // Held by whoever closes or replaces the connections (the serving thread, a remover),
  // one at a time; never taken under `state`.
  std::mutex closing;
  std::mutex state;  // guards what follows, and the token against its removal
  std::condition_variable changed;  // an offer came, or the client was removed
  bool suspended = false;
  std::chrono::steady_clock::time_point since;  // suspended since; the grace runs from it
  bool offered = false;
  int offer_request = -1, offer_notification = -1;  // the offered connections
  std::uint64_t offer_received = 0;
  // The serving thread's: what the client wrote on its notification connection.
  std::size_t bye_matched = 0;
  bool leaving = false;     // it wrote BYE
  bool misbehaved = false;  // it wrote anything else

  ~Session() {
    forget_session_token(token);
    if (wake >= 0) ::close(wake);
    if (offer_request >= 0) ::close(offer_request);
    if (offer_notification >= 0) ::close(offer_notification);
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
  std::unique_ptr<Session> session;  // a session client's; set before it is linked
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
  std::atomic<SessionHandler> on_session{nullptr};
  std::atomic<int> suspended{0};  // session clients suspended now
  std::atomic<std::uint64_t> suspensions{0};  // suspensions ever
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
  Session* session = live->session.get();
  if (session != nullptr) {
    std::lock_guard guard(session->state);
    forget_session_token(session->token);
    if (session->suspended) r.suspended.fetch_sub(1);
    session->suspended = false;
    session->changed.notify_all();
  }
  {
    // Shutting the request connection down first wakes a receive or a send waiting on it.
    std::unique_lock closing = session != nullptr ? std::unique_lock(session->closing) : std::unique_lock<std::mutex>();
    live->request_connection.close();
    live->notification_connection.close();
  }
  if (session != nullptr) session->held.clear();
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

namespace {

ReceiveWatch::Action session_ready(void* context, int notification_fd, bool woken);

// A session for a new client: its token and its wake-up descriptor; null when either
// cannot be made (the client is then a plain one, told that it cannot resume).
std::unique_ptr<Session> make_session() {
  std::unique_ptr<Session> session(seams::make<Session>());
  if (session == nullptr || !make_session_token(session->token)) return nullptr;
  session->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (session->wake < 0) return nullptr;
  return session;
}

int add(ServerSocket* request, ServerSocket* notification, const void* origin, bool asks_session) {
  if (request == nullptr || notification == nullptr) return -1;
  auto* live = seams::make<Live>();
  if (live == nullptr) return -1;
  if (asks_session && get_session_grace_ms() > 0) live->session = make_session();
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
  if (Session* session = live->session.get()) {
    live->notification_connection.keep_for_session(&session->held);
    live->request_connection.watch_while_receiving(
        {&live->notification_connection, session->wake, session_ready, live});
  }
  // The SESSION line comes before any notification: the lock is taken before anyone can
  // send, and released once the line is out.
  if (asks_session) live->notification_connection.send_lock().lock();
  live->previous = r.last;
  (r.last ? r.last->next : r.first) = live;
  r.last = live;
  ++r.live;
  if (asks_session) {
    live->holders.fetch_add(1);  // the line is written with the registry lock let go
    guard.unlock();
    char line[64];
    if (live->session != nullptr) {
      std::snprintf(line, sizeof line, "%s %d %s\n", QF_SESSION_KEYWORD, id, live->session->token);
    } else {
      std::snprintf(line, sizeof line, "%s %d\n", QF_SESSION_KEYWORD, id);
    }
    live->notification_connection.lead_with(line, send_deadline(), true);
    wipe_secret(line, sizeof line);
    release(live);
  }
  return id;
}

}  // namespace

int registry_add_from(ServerSocket* request, ServerSocket* notification, const void* origin) {
  return add(request, notification, origin, false);
}

int registry_add_session(ServerSocket* request, ServerSocket* notification, const void* origin) {
  return add(request, notification, origin, true);
}

namespace {

// The calling client thread's own client when `id` names it, whom its handlers answer,
// found without the lock: its identifier still names it while it is not removed and
// its arena is the current one (registry_clean changes the arena before it removes the
// old clients). Null otherwise.
Live* own_live(int id) {
  Live* live = attached;
  if (live == nullptr || live->slot->client.id != id || live->removed ||
      live->arena.get() != registry().current.load())
    return nullptr;
  return live;
}

}  // namespace

Client* registry_get(int id) {
  if (Live* live = own_live(id)) return &live->slot->client;
  Registry& r = registry();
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
  return text != nullptr ? registry_send_request(client, text, std::strlen(text)) : 0;
}

int registry_send_request(Client* client, const char* text, std::size_t length) {
  if (client == nullptr || text == nullptr) return 0;
  // A handler answering the client its thread serves: its attachment holds the record.
  if (Live* live = attached; live != nullptr && &live->slot->client == client && !live->removed)
    return live->request_connection.send(text, length);
  Use use(client, Connection::Role::kRequest);
  if (use.get() == nullptr) {
    serrno = SERR_SEND;
    return 0;
  }
  return use.get()->send(text, length);
}

Connection* registry_own_request_connection(int id) {
  Live* live = own_live(id);
  return live != nullptr ? &live->request_connection : nullptr;
}

namespace {

// A session client whose kept notifications passed their bound goes, once the send is
// over and no lock is held: its departure handler may notify.
void remove_over_bound(Live* live, void (*over_bound)()) {
  if (live->session == nullptr || !live->session->held.over_bound() || live->removed) return;
  if (over_bound != nullptr) over_bound();
  remove_live(live);
}

HeldMessage share(const char* text) {
  if (seams::refuse_allocation()) return nullptr;
  try {
    return std::make_shared<const std::string>(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Sends text to the clients held (each held for the call, released here) in one batch.
int notify_held(const std::vector<Live*>& held, const char* text, void (*failed)(),
                void (*over_bound)()) {
  std::vector<Connection*> batch;
  HeldMessage kept;
  bool keeps = false;
  try {
    if (seams::refuse_allocation()) throw std::bad_alloc();
    batch.reserve(held.size());
  } catch (const std::bad_alloc&) {
    for (Live* live : held) release(live);
    if (failed != nullptr) failed();
    return 1;
  }
  for (Live* live : held) {
    batch.push_back(&live->notification_connection);
    keeps = keeps || live->session != nullptr;
  }
  if (keeps && (kept = share(text)) == nullptr) {
    for (Live* live : held) release(live);
    if (failed != nullptr) failed();
    return 1;
  }
  int failures = Connection::send_batch(batch, text, send_deadline(), failed, kept);
  for (Live* live : held) {
    if (live->session != nullptr && live->session->held.over_bound() && !live->removed) {
      ++failures;
      if (over_bound != nullptr) over_bound();
      if (failed != nullptr) failed();
      remove_live(live);
    }
    release(live);
  }
  return failures;
}

// Who a notification goes to: a live client whose notification connection is open, or
// a session client, whose notifications are kept while it is suspended.
bool takes_notifications(const Live* live) {
  return live->session != nullptr || !live->notification_connection.closed();
}

}  // namespace

int registry_send_notification(Client* client, const char* text, void (*over_bound)()) {
  if (client == nullptr || text == nullptr) return 0;
  Hold hold(client);
  Live* live = hold.get();
  if (live != nullptr && live->session != nullptr && !live->removed) {
    HeldMessage kept = share(text);
    if (kept == nullptr) {
      serrno = SERR_SEND;
      return 0;
    }
    int sent = live->notification_connection.send_kept(kept, send_deadline());
    if (!sent) remove_over_bound(live, over_bound);
    return sent;
  }
  Use use(client, Connection::Role::kNotification);
  if (use.get() == nullptr) {
    serrno = SERR_SEND;
    return 0;
  }
  return use.get()->send(text, send_deadline());
}

int registry_notify_all(const char* text, void (*failed)(), void (*over_bound)()) {
  // The snapshot is the one allocation before the batch's own: a lack of memory fails
  // the whole call once.
  std::vector<Live*> held;
  try {
    held = hold_live(takes_notifications);
  } catch (const std::bad_alloc&) {
    if (failed != nullptr) failed();
    return 1;
  }
  return notify_held(held, text, failed, over_bound);
}

int registry_notify_some(const int* ids, int count, const char* text, void (*failed)(),
                         void (*over_bound)()) {
  std::vector<Live*> held;
  int unknown = 0;
  try {
    if (seams::refuse_allocation()) throw std::bad_alloc();
    held.reserve(static_cast<std::size_t>(count));
    Registry& r = registry();
    std::shared_lock guard(r.lock);
    for (int k = 0; k < count; ++k) {
      int id = ids[k];
      Live* live = id >= 0 && static_cast<std::size_t>(id) < r.arena->count
                       ? r.arena->at(static_cast<std::size_t>(id))->live
                       : nullptr;
      if (live == nullptr || !takes_notifications(live)) {
        ++unknown;
        continue;
      }
      live->holders.fetch_add(1);
      held.push_back(live);
    }
  } catch (const std::bad_alloc&) {
    if (failed != nullptr) failed();
    return 1;
  }
  // Each identifier that names no client it can notify fails for itself.
  for (int k = 0; k < unknown; ++k)
    if (failed != nullptr) failed();
  return unknown + notify_held(held, text, failed, over_bound);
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

// ---- Sessions ----

namespace {

using SteadyClock = std::chrono::steady_clock;

void tell_session(Registry& r, int id, int event) {
  if (SessionHandler handler = r.on_session.load()) handler(id, event);
}

// What a session client wrote on its notification connection: BYE, in any pieces, or
// anything else.
ReceiveWatch::Action take_from_notification(Session& session, const char* bytes, std::size_t n) {
  constexpr std::size_t kBye = sizeof QF_BYE_LINE - 1;
  for (std::size_t k = 0; k < n; ++k) {
    if (session.bye_matched == kBye || bytes[k] != QF_BYE_LINE[session.bye_matched]) {
      session.misbehaved = true;
      return ReceiveWatch::Action::kEnd;
    }
    ++session.bye_matched;
  }
  if (session.bye_matched < kBye) return ReceiveWatch::Action::kGoOn;
  session.leaving = true;
  return ReceiveWatch::Action::kEndRead;  // what it sent before is served
}

// The serving thread's watch: a resume offered, or the client's notification connection
// has something to say (BYE, anything else, or its end).
ReceiveWatch::Action session_ready(void* context, int notification_fd, bool woken) {
  auto* live = static_cast<Live*>(context);
  Session& session = *live->session;
  if (woken) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(session.wake, &count, sizeof count);
    std::lock_guard guard(session.state);
    if (session.offered) return ReceiveWatch::Action::kEnd;  // taken over: the old connections go
  }
  if (notification_fd < 0) return ReceiveWatch::Action::kGoOn;
  char bytes[16];
  ssize_t n = ::recv(notification_fd, bytes, sizeof bytes, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    return ReceiveWatch::Action::kGoOn;
  if (n <= 0) return ReceiveWatch::Action::kEnd;  // closed or reset: the connection is lost
  return take_from_notification(session, bytes, static_cast<std::size_t>(n));
}

// The stream of requests has ended. A client that leaves on purpose writes BYE, then
// closes both connections, and its request connection's end may reach the server first:
// what its notification connection says within the pairing window decides.
void await_late_bye(Live* live) {
  Session& session = *live->session;
  Deadline until = Deadline::after_ms(get_pair_window_ms());
  while (!session.leaving && !session.misbehaved) {
    char bytes[16];
    ssize_t n = live->notification_connection.read_now(bytes, sizeof bytes, until.left_ms());
    if (n <= 0) return;  // nothing in time, its end, or gone: a lost connection
    take_from_notification(session, bytes, static_cast<std::size_t>(n));
  }
}

// Closes both connections of a session client, unless it was removed meanwhile (its
// remover closes them). With `closing` held.
void close_both(Live* live) {
  live->request_connection.close();
  live->notification_connection.close();
}

// What taking an offer gave.
enum class Taken { kNone, kResumed, kRefused };

// Takes the offer into the client's connections, its notification connection to be led
// by the SESSION line. kRefused when not all the client missed is kept (refused() is
// called, the offered connections are told GONE and closed, and the client's own are
// closed); kNone when the
// client was removed meanwhile or nothing is offered.
Taken take_offer(Live* live, void (*refused)()) {
  Session& session = *live->session;
  int request_fd, notification_fd;
  std::uint64_t received;
  {
    std::lock_guard guard(session.state);
    if (!session.offered) return Taken::kNone;
    session.offered = false;
    request_fd = std::exchange(session.offer_request, -1);
    notification_fd = std::exchange(session.offer_notification, -1);
    received = session.offer_received;
  }
  std::lock_guard closing(session.closing);
  if (!live->removed) close_both(live);  // nothing kept is dropped from here on
  bool replay = !live->removed && session.held.rewind_if_kept(received);
  if (!replay) {
    if (!live->removed) {
      refused();  // the line first: whoever reads GONE can find it written
      [[maybe_unused]] ssize_t n =
          ::send(notification_fd, QF_GONE_LINE, sizeof QF_GONE_LINE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(request_fd);
    ::close(notification_fd);
    return live->removed ? Taken::kNone : Taken::kRefused;
  }
  // Bytes read from the old request connection are not the new one's.
  live->reader.reset();
  session.bye_matched = 0;
  live->request_connection.reopen(request_fd);
  live->notification_connection.reopen(notification_fd);
  return Taken::kResumed;
}

void set_suspended(Live* live, bool suspended) {
  Session& session = *live->session;
  std::lock_guard guard(session.state);
  if (session.suspended == suspended || live->removed) return;
  session.suspended = suspended;
  session.since = SteadyClock::now();
  registry().suspended.fetch_add(suspended ? 1 : -1);
  if (suspended) registry().suspensions.fetch_add(1);
}

}  // namespace

bool registry_is_session(Client* client) {
  Hold hold(client);
  return hold.get() != nullptr && hold.get()->session != nullptr;
}

SessionTurn registry_session_continue(Client* client, void (*refused)()) {
  Hold hold(client);
  Live* live = hold.get();
  if (live == nullptr || live->removed) return SessionTurn::kRemoved;
  Session& session = *live->session;
  Registry& r = registry();
  int id = client->id;
  if (!session.leaving && !session.misbehaved) await_late_bye(live);
  if (session.leaving || session.misbehaved) return SessionTurn::kLeave;
  bool suspended = false;
  auto suspend = [&] {
    {
      std::lock_guard closing(session.closing);
      if (!live->removed) close_both(live);
    }
    tell_session(r, id, QF_SESSION_SUSPENDED);
    set_suspended(live, true);  // the grace runs once the program has heard
    suspended = true;
  };
  {
    std::lock_guard guard(session.state);
    suspended = session.suspended;
  }
  for (;;) {
    bool offered;
    {
      std::lock_guard guard(session.state);
      offered = session.offered;
    }
    if (!offered && !suspended) suspend();
    {
      std::unique_lock guard(session.state);
      session.changed.wait(guard, [&] { return session.offered || live->removed; });
    }
    Taken taken = take_offer(live, refused);
    if (taken == Taken::kNone) return SessionTurn::kRemoved;
    if (taken == Taken::kRefused) {
      if (!suspended) {
        tell_session(r, id, QF_SESSION_SUSPENDED);
        set_suspended(live, true);
        suspended = true;
      }
      continue;
    }
    char line[64];
    {
      std::lock_guard guard(session.state);
      if (live->removed) return SessionTurn::kRemoved;
      std::snprintf(line, sizeof line, "%s %d %s\n", QF_SESSION_KEYWORD, id, session.token);
    }
    bool led = live->notification_connection.lead_with(line, send_deadline(), false);
    wipe_secret(line, sizeof line);
    if (!led) {  // lost again at once
      if (!suspended) {
        suspend();
        continue;
      }
      std::lock_guard closing(session.closing);  // still suspended, its grace running
      if (!live->removed) close_both(live);
      continue;
    }
    set_suspended(live, false);
    tell_session(r, id, QF_SESSION_RESUMED);
    return SessionTurn::kResumed;
  }
}

bool registry_offer_resume(int id, const char* token, std::uint64_t received, int request_fd,
                           int notification_fd) {
  Registry& r = registry();
  Live* live = nullptr;
  {
    std::shared_lock guard(r.lock);
    if (id < 0 || static_cast<std::size_t>(id) >= r.arena->count) return false;
    live = r.arena->at(static_cast<std::size_t>(id))->live;
    if (live == nullptr || live->session == nullptr) return false;
    live->holders.fetch_add(1);
  }
  Session& session = *live->session;
  bool taken = false;
  {
    std::lock_guard guard(session.state);
    if (!live->removed && same_session_token(session.token, token)) {
      // Two resumes at once: the later one takes over.
      if (session.offer_request >= 0) ::close(session.offer_request);
      if (session.offer_notification >= 0) ::close(session.offer_notification);
      session.offer_request = request_fd;
      session.offer_notification = notification_fd;
      session.offer_received = received;
      session.offered = true;
      session.changed.notify_all();
      taken = true;
    }
  }
  if (taken) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(session.wake, &one, sizeof one);
  }
  release(live);
  return taken;
}

std::chrono::steady_clock::time_point registry_expire_sessions(const void* origin,
                                                               std::chrono::steady_clock::time_point now) {
  using Point = std::chrono::steady_clock::time_point;
  Registry& r = registry();
  if (r.suspended.load() == 0) return Point::max();
  auto grace = std::chrono::milliseconds(get_session_grace_ms());
  Point next = Point::max();
  std::vector<Live*> over;
  try {
    std::vector<Live*> held = hold_live([origin](Live* l) { return l->session != nullptr && l->origin == origin; });
    over.reserve(held.size());
    for (Live* live : held) {
      Session& session = *live->session;
      bool expired = false;
      {
        std::lock_guard guard(session.state);
        if (session.suspended && !session.offered) {
          expired = now >= session.since + grace;
          if (!expired) next = std::min(next, session.since + grace);
        }
      }
      if (expired) {
        over.push_back(live);
      } else {
        release(live);
      }
    }
  } catch (const std::bad_alloc&) {
    return now + std::chrono::milliseconds(100);  // tried again soon
  }
  for (Live* live : over) {
    remove_live(live);
    release(live);
  }
  return next;
}

std::uint64_t registry_suspensions() {
  return registry().suspensions.load();
}

void registry_set_session_handler(SessionHandler handler) {
  registry().on_session.store(handler);
}

}  // namespace qf

// acceptor: the pairing rules, and the thread that applies them to the sockets.
//
// Whenever the thread wakes it accepts everything pending on the request port, then on
// the notification port, then on the request port again: a client opens its request
// connection first and waits for it, so by the time its notification connection is
// looked at, its request connection is known. Waiting connections are watched for
// their peer closing them and, on the notification side, for the pairing line.
#include "acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "client.h"
#include "diag.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "registry.h"
#include "server_settings.h"
#include "internal/seams.h"
#include "internal/stream_front.h"

namespace qf {

// ---- Pairing rules ----

PairingRules pairing_rules_now() {
  PairingRules rules;
  rules.window = std::chrono::milliseconds(get_pair_window_ms());
  rules.timeout = std::chrono::milliseconds(get_pair_timeout_ms());
  rules.per_address = get_pair_waiting_per_address();
  rules.total = get_pair_waiting_total();
  return rules;
}

int parse_pairing_line(const char* bytes, std::size_t length, int* port) {
  constexpr std::size_t kKeywordSize = sizeof QF_PAIR_KEYWORD - 1;
  constexpr std::size_t kWordSize = kKeywordSize + 1;  // and its space
  std::size_t head = std::min(length, kKeywordSize);
  if (std::memcmp(bytes, QF_PAIR_KEYWORD, head) != 0) return -1;
  if (length > kKeywordSize && bytes[kKeywordSize] != ' ') return -1;
  if (length <= kWordSize) return 0;
  std::size_t at = kWordSize, digits = 0;
  while (at < length && bytes[at] >= '0' && bytes[at] <= '9') ++at, ++digits;
  if (digits > 5) return -1;
  if (at == length) return 0;  // the port or its line feed is still to come
  if (bytes[at] != '\n' || digits == 0 || at + 1 != length) return -1;
  int value = 0;
  std::from_chars(bytes + kWordSize, bytes + at, value);
  if (value < 1 || value > 65535) return -1;
  *port = value;
  return 1;
}

void Pairing::add_request(int handle, std::uint32_t address, int port, PairClock::time_point now) {
  buckets_[address].requests.push_back({handle, port, now});
  where_[handle] = address;
  ++waiting_;
}

void Pairing::add_notification(int handle, std::uint32_t address, PairClock::time_point now) {
  buckets_[address].notifications.push_back({handle, 0, now});
  where_[handle] = address;
  ++waiting_;
}

void Pairing::set_line(int handle, int port) {
  auto it = where_.find(handle);
  if (it == where_.end()) return;
  for (Entry& e : buckets_[it->second].notifications)
    if (e.handle == handle) e.port = port;
}

void Pairing::forget(int handle) {
  auto it = where_.find(handle);
  if (it == where_.end()) return;
  Bucket& bucket = buckets_[it->second];
  for (auto* list : {&bucket.requests, &bucket.notifications}) {
    auto e = std::find_if(list->begin(), list->end(), [&](const Entry& x) { return x.handle == handle; });
    if (e != list->end()) list->erase(e);
  }
  if (bucket.requests.empty() && bucket.notifications.empty()) buckets_.erase(it->second);
  where_.erase(it);
  --waiting_;
}

void Pairing::close(std::uint32_t address, bool request, std::size_t index,
                    std::vector<PairingDecision>* out) {
  Bucket& bucket = buckets_[address];
  auto& list = request ? bucket.requests : bucket.notifications;
  int handle = list[index].handle;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
  where_.erase(handle);
  --waiting_;
  out->push_back({PairingDecision::kClose, -1, handle});
}

void Pairing::pair(Bucket& bucket, std::size_t request, std::size_t notification,
                   std::vector<PairingDecision>* out) {
  int r = bucket.requests[request].handle, n = bucket.notifications[notification].handle;
  bucket.requests.erase(bucket.requests.begin() + static_cast<std::ptrdiff_t>(request));
  bucket.notifications.erase(bucket.notifications.begin() +
                             static_cast<std::ptrdiff_t>(notification));
  where_.erase(r);
  where_.erase(n);
  waiting_ -= 2;
  out->push_back({PairingDecision::kPair, r, n});
}

// Within one address: lines first, then the connections without one (or with a line
// naming no waiting port) by the rule of the only or the newest request connection.
// A request connection newer than the notification connection is taken only after
// the window, so that a stale notification connection does not take a client's
// request connection before that client's own line arrives.
void Pairing::decide_bucket(Bucket& bucket, PairClock::time_point now, const PairingRules& rules,
                            std::vector<PairingDecision>* out) {
  for (std::size_t n = 0; n < bucket.notifications.size();) {
    int port = bucket.notifications[n].port;
    auto r = std::find_if(bucket.requests.begin(), bucket.requests.end(),
                          [&](const Entry& e) { return port != 0 && e.port == port; });
    if (r == bucket.requests.end()) {
      ++n;
      continue;
    }
    pair(bucket, static_cast<std::size_t>(r - bucket.requests.begin()), n, out);
  }
  for (std::size_t n = 0; n < bucket.notifications.size() && !bucket.requests.empty();) {
    const Entry& note = bucket.notifications[n];
    const Entry& newest = bucket.requests.back();
    bool only_and_older = bucket.requests.size() == 1 && newest.since <= note.since;
    if (only_and_older || now >= std::max(note.since, newest.since) + rules.window) {
      pair(bucket, bucket.requests.size() - 1, n, out);
      continue;
    }
    ++n;
  }
}

// Connections that can be paired now are paired before the bounds are applied: the
// bounds are for connections that wait, and a crowd that connects at once may well be
// accepted in one go, beyond them, with every partner already there.
std::vector<PairingDecision> Pairing::decide(PairClock::time_point now, const PairingRules& rules) {
  std::vector<PairingDecision> out;
  for (auto& [address, bucket] : buckets_) {
    for (bool request : {true, false}) {
      auto& list = request ? bucket.requests : bucket.notifications;
      for (std::size_t k = 0; k < list.size();) {
        if (now - list[k].since >= rules.timeout) {
          close(address, request, k, &out);
        } else {
          ++k;
        }
      }
    }
  }
  for (auto& [address, bucket] : buckets_) decide_bucket(bucket, now, rules, &out);
  for (auto& [address, bucket] : buckets_) {
    // Beyond the bound for one address, its oldest waiting connections go.
    while (static_cast<int>(bucket.requests.size() + bucket.notifications.size()) >
           rules.per_address) {
      bool request = bucket.notifications.empty() ||
                     (!bucket.requests.empty() &&
                      bucket.requests.front().since <= bucket.notifications.front().since);
      close(address, request, 0, &out);
    }
  }
  while (waiting_ > rules.total) {
    std::uint32_t oldest_address = 0;
    bool oldest_request = true;
    PairClock::time_point oldest = PairClock::time_point::max();
    for (auto& [address, bucket] : buckets_) {
      for (bool request : {true, false}) {
        auto& list = request ? bucket.requests : bucket.notifications;
        if (!list.empty() && list.front().since < oldest) {
          oldest = list.front().since;
          oldest_address = address;
          oldest_request = request;
        }
      }
    }
    close(oldest_address, oldest_request, 0, &out);
  }
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.requests.empty() && it->second.notifications.empty()) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

PairClock::time_point Pairing::next_event(const PairingRules& rules) const {
  PairClock::time_point next = PairClock::time_point::max();
  for (const auto& [address, bucket] : buckets_) {
    for (const auto* list : {&bucket.requests, &bucket.notifications})
      for (const Entry& e : *list) next = std::min(next, e.since + rules.timeout);
    if (bucket.requests.empty()) continue;
    for (const Entry& note : bucket.notifications)
      next = std::min(next, std::max(note.since, bucket.requests.back().since) + rules.window);
  }
  return next;
}

// ---- The acceptor thread ----

namespace {

constexpr const char* kFront = "quillfeathers_server";  // the lines are the server front's
constexpr DiagLine kAccept{130, "Impossible d'etablir la connexion TCP"};
constexpr DiagLine kClientThread{136, "Impossible de créer le thread CLient"};

// A pairing line is at most "PAIR 65535\n".
constexpr std::size_t kLineMax = 11;

struct Connection {
  bool request;
  std::uint32_t address;
  int port;  // request: the peer port; notification: the port its line named, or 0
  PairClock::time_point since;
  char line[kLineMax];
  std::size_t length = 0;
  bool line_done = false;
  bool half_closed = false;  // its peer sent data, then shut its side: no more polling for that
};

}  // namespace

struct Acceptor {
  ServerPair* pair;
  ServerSocket* request;
  ServerSocket* notification;
  int wake[2] = {-1, -1};  // a byte on it ends the thread
  int reserve = -1;  // a spare descriptor, given up to refuse a connection at the limit
  std::atomic<bool> stopping{false};
  // The thread that runs it: a stop asked on that thread (a departure handler called
  // there) cannot wait for it, so that thread finishes the stop itself.
  std::atomic<std::thread::id> runner{};
  bool stopped_from_within = false;  // the runner's own
  std::mutex done_lock;
  std::condition_variable done_signal;
  bool done = false;

  Pairing pairing;
  std::unordered_map<int, Connection> waiting;
  PairClock::time_point quiet_until{};  // accept failures are not reported before then
  PairClock::time_point paused_until{};  // no descriptor, not even the spare: wait a bit
};

namespace {

void report_accept_failure(Acceptor* a, int err) {
  auto now = PairClock::now();
  if (now < a->quiet_until) return;
  // A failure that repeats is written once a second at most.
  a->quiet_until = now + std::chrono::seconds(1);
  server_accept_failed(err);
  diag_status(kFront, kAccept, serrlib[SERR_ACCEPT]);
}

int open_reserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// At the descriptor limit a pending connection would wake poll for ever: the spare
// descriptor is given up to take it and close it, so that its peer hears at once.
// When even that fails, the listeners rest a little instead of spinning.
void refuse_one(Acceptor* a, int listener) {
  if (a->reserve < 0) a->reserve = open_reserve();
  int fd = -1;
  if (a->reserve >= 0) {
    ::close(a->reserve);
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    a->reserve = open_reserve();
  }
  if (fd < 0) a->paused_until = PairClock::now() + std::chrono::milliseconds(50);
}

void start_client(Acceptor* a, int request_fd, int notification_fd) {
  if (live_client_count() >= get_max_clients()) {  // beyond the limit: closed at once
    ::close(request_fd);
    ::close(notification_fd);
    return;
  }
  // Keepalive and the rest are for clients; a connection that waits has its timeout.
  for (int fd : {request_fd, notification_fd})
    server_tune_tcp(fd, get_keepalive_idle_ms(), get_peer_timeout_ms());
  a->request->client_fd = request_fd;
  a->notification->client_fd = notification_fd;
  int id = add_client_from(a->request, a->notification, a);
  a->request->client_fd = -1;
  a->notification->client_fd = -1;
  if (id < 0) {  // out of memory: the pair cannot be served
    ::close(request_fd);
    ::close(notification_fd);
    return;
  }
  pthread_t thread;
  void* id_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
  if (seams::start_thread(&thread, client_thread, id_arg) != 0) {
    diag_line(kFront, kClientThread);
    remove_client(id);  // nobody would read it: it goes, and its server program hears of it
    return;
  }
  pthread_detach(thread);
}

void enlist(Acceptor* a, int fd);

// Accepts everything pending on one listener; the new descriptors go to *fresh.
void accept_pending(Acceptor* a, bool request, std::vector<int>* fresh) {
  ServerSocket* listener = request ? a->request : a->notification;
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      report_accept_failure(a, err);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        refuse_one(a, listener->fd);
      }
      return;
    }
    Connection c{};
    c.request = request;
    c.address = peer.sin_addr.s_addr;
    c.port = request ? ntohs(peer.sin_port) : 0;
    c.since = PairClock::now();
    a->waiting.emplace(fd, c);
    enlist(a, fd);
    fresh->push_back(fd);
  }
}

// Hands a waiting connection to the pairing rules, with what is known of it.
void enlist(Acceptor* a, int fd) {
  const Connection& c = a->waiting.at(fd);
  if (c.request) {
    a->pairing.add_request(fd, c.address, c.port, c.since);
    return;
  }
  a->pairing.add_notification(fd, c.address, c.since);
  if (c.line_done) a->pairing.set_line(fd, c.port);
}

// True when the peer has closed the connection without sending anything.
bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
  char probe;
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void drop(Acceptor* a, int fd) {
  a->pairing.forget(fd);
  a->waiting.erase(fd);
  ::close(fd);
}

// What a waiting connection's peer did: closed it, or sent (part of) its line.
void read_waiting(Acceptor* a, int fd, short events) {
  Connection& c = a->waiting.at(fd);
  if ((events & (POLLHUP | POLLERR)) != 0) {  // reset, or closed both ways
    drop(a, fd);
    return;
  }
  if (c.request || c.line_done) {
    // Bytes of a request wait for the client thread; only a peer that closed with
    // nothing sent is dropped here.
    char probe;
    ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop(a, fd);
    } else if (n > 0 && (events & POLLRDHUP) != 0) {
      c.half_closed = true;
    }
    return;
  }
  ssize_t n = ::recv(fd, c.line + c.length, kLineMax - c.length, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    drop(a, fd);
    return;
  }
  c.length += static_cast<std::size_t>(n);
  int port = 0;
  int parsed = parse_pairing_line(c.line, c.length, &port);
  if (parsed < 0 || (parsed == 0 && c.length == kLineMax)) {
    drop(a, fd);  // not a pairing line: never paired
  } else if (parsed == 1) {
    c.line_done = true;
    c.port = port;
    a->pairing.set_line(fd, port);
  }
}

// Carries the decisions out. A pair one of whose peers has just closed is not made:
// that one goes, the other waits again. Between two clients started, the listen queues
// are drained again (into *fresh): starting a client costs more than accepting, and a
// full queue makes connecting peers wait for their SYN to be sent again.
void carry_out(Acceptor* a, const std::vector<PairingDecision>& decisions, std::vector<int>* fresh) {
  for (const PairingDecision& d : decisions) {
    if (d.kind == PairingDecision::kClose) {
      a->waiting.erase(d.notification);
      ::close(d.notification);
      continue;
    }
    if (a->stopping) return;  // what is left waits in a->waiting, which the stop closes
    bool request_gone = peer_gone(d.request), notification_gone = peer_gone(d.notification);
    if (!request_gone && !notification_gone) {
      a->waiting.erase(d.request);
      a->waiting.erase(d.notification);
      start_client(a, d.request, d.notification);
      if (a->paused_until <= PairClock::now()) {
        accept_pending(a, true, fresh);
        accept_pending(a, false, fresh);
        accept_pending(a, true, fresh);
      }
      continue;
    }
    for (auto [fd, gone] : {std::pair{d.request, request_gone}, {d.notification, notification_gone}}) {
      if (gone) {
        drop(a, fd);
      } else {
        enlist(a, fd);
      }
    }
  }
}

// Looks at what newly accepted connections have already said (a close, a line).
void look_at(Acceptor* a, const std::vector<int>& fresh) {
  std::vector<pollfd> fds;
  for (int fd : fresh) {
    const Connection& c = a->waiting.at(fd);
    fds.push_back({fd, static_cast<short>(c.request ? POLLRDHUP : POLLIN | POLLRDHUP), 0});
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (const pollfd& p : fds)
    if (p.revents != 0 && a->waiting.count(p.fd) != 0) read_waiting(a, p.fd, p.revents);
}

// The end of a stop, once the run is over: the waiting connections, the clients it
// added (each departure on this thread) and the acceptor itself.
void finish_stop(Acceptor* a) {
  for (const auto& [fd, c] : a->waiting) ::close(fd);
  a->waiting.clear();
  remove_clients_from(a);
  acceptor_discard(a);
}

int poll_timeout(const Acceptor* a, const PairingRules& rules, PairClock::time_point now) {
  PairClock::time_point next = std::min(a->pairing.next_event(rules), now + std::chrono::seconds(1));
  if (a->paused_until > now) next = std::min(next, a->paused_until);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

Acceptor* acceptor_create(ServerPair* pair) {
  auto* a = seams::make<Acceptor>();
  if (a == nullptr) return nullptr;
  a->pair = pair;
  ServerSocket* request = a->request = pair->request;
  ServerSocket* notification = a->notification = pair->notification;
  if (::pipe2(a->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete a;
    return nullptr;
  }
  a->reserve = open_reserve();
  // The listeners are drained until they would block; accepted connections stay blocking.
  // A crowd that connects at once outruns the endpoint's queue of 128 while clients are
  // being started, and a handshake the full queue drops waits a whole second for its
  // retry: the acceptor asks for the deepest queue the system allows (listening again
  // only resizes it).
  for (ServerSocket* s : {request, notification}) {
    ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
    ::listen(s->fd, SOMAXCONN);
  }
  return a;
}

void acceptor_run(Acceptor* a) {
  a->runner = std::this_thread::get_id();
  std::vector<pollfd> fds;
  while (!a->stopping) {
    PairingRules rules = pairing_rules_now();
    auto now = PairClock::now();
    bool listen = a->paused_until <= now;
    fds.clear();
    fds.push_back({a->wake[0], POLLIN, 0});
    fds.push_back({listen ? a->request->fd : -1, POLLIN, 0});
    fds.push_back({listen ? a->notification->fd : -1, POLLIN, 0});
    for (const auto& [fd, c] : a->waiting) {
      short events = c.half_closed                ? 0
                     : c.request || c.line_done ? POLLRDHUP
                                                : POLLIN | POLLRDHUP;
      fds.push_back({fd, events, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), poll_timeout(a, rules, now));
    if (ready < 0 && errno != EINTR) break;
    if (a->stopping) break;
    for (std::size_t k = 3; k < fds.size(); ++k)
      if (fds[k].revents != 0 && a->waiting.count(fds[k].fd) != 0)
        read_waiting(a, fds[k].fd, fds[k].revents);
    std::vector<int> fresh;
    if (a->paused_until <= PairClock::now()) {
      accept_pending(a, true, &fresh);
      accept_pending(a, false, &fresh);
      accept_pending(a, true, &fresh);  // a request connection that came meanwhile is known now
    }
    for (;;) {
      look_at(a, fresh);
      fresh.clear();
      // Read again: a crowd keeps this loop going, and a setting changed meanwhile holds.
      rules = pairing_rules_now();
      std::vector<PairingDecision> decisions = a->pairing.decide(PairClock::now(), rules);
      if (decisions.empty()) break;
      carry_out(a, decisions, &fresh);
      if (a->stopping) break;
    }
  }
  if (a->stopped_from_within) {
    finish_stop(a);
    return;
  }
  // Its thread id may be given to another thread once this one ends.
  a->runner = std::thread::id{};
  acceptor_abandon(a);
}

void acceptor_abandon(Acceptor* a) {
  std::lock_guard guard(a->done_lock);
  a->done = true;
  a->done_signal.notify_all();
}

void acceptor_stop(Acceptor* a) {
  a->stopping = true;
  if (a->runner.load() == std::this_thread::get_id()) {
    a->stopped_from_within = true;  // its run ends when the caller has returned to it
    return;
  }
  char byte = 1;
  [[maybe_unused]] ssize_t woke = ::write(a->wake[1], &byte, 1);
  {
    std::unique_lock guard(a->done_lock);
    a->done_signal.wait(guard, [a] { return a->done; });
  }
  finish_stop(a);
}

void acceptor_discard(Acceptor* a) {
  for (const auto& [fd, c] : a->waiting) ::close(fd);
  server_close(a->request);
  server_close(a->notification);
  ::close(a->wake[0]);
  ::close(a->wake[1]);
  if (a->reserve >= 0) ::close(a->reserve);
  std::free(a->pair);
  delete a;
}

int acceptor_port(const Acceptor* a) {
  return ntohs(a->request->addr.sin_port);
}

}  // namespace qf

// acceptor: the pairing rules, and the thread that applies them to the sockets.
//
// Whenever the thread wakes it accepts everything pending on the request port, then on
// the notification port, then on the request port again: a client opens its request
// connection first and waits for it, so by the time its notification connection is
// looked at, its request connection is known. Waiting connections are watched for
// their peer closing them and, on the notification side, for the pairing line.
#include "internal/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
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
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "client.h"
#include "internal/client_threads.h"
#include "internal/connection.h"
#include "internal/diag.h"
#include "protocol.h"
#include "internal/registry.h"
#include "server_settings.h"
#include "internal/seams.h"
#include "internal/session.h"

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

namespace {

// Reads a pairing line piece by piece; each step gives 1 matched, 0 the bytes ran out
// before it could tell (more may come), -1 no match.
class LineScan {
 public:
  LineScan(const char* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

  int literal(std::string_view text) {
    std::size_t have = std::min(text.size(), length_ - at_);
    if (std::memcmp(bytes_ + at_, text.data(), have) != 0) return -1;
    if (have < text.size()) return 0;
    at_ += have;
    return 1;
  }
  // 1 to max_digits decimal digits, ended by the next byte (which is not taken).
  template <typename Number>
  int number(std::size_t max_digits, Number* value) {
    std::size_t start = at_;
    while (at_ < length_ && bytes_[at_] >= '0' && bytes_[at_] <= '9') ++at_;
    std::size_t digits = at_ - start;
    if (digits > max_digits) return -1;
    if (at_ == length_) return 0;
    if (digits == 0) return -1;
    auto [end, error] = std::from_chars(bytes_ + start, bytes_ + at_, *value);
    return error == std::errc() ? 1 : -1;
  }
  int token(char* out) {
    std::size_t have = std::min(kSessionTokenDigits, length_ - at_);
    for (std::size_t k = 0; k < have; ++k) {
      char c = bytes_[at_ + k];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
    }
    if (have < kSessionTokenDigits) return 0;
    std::memcpy(out, bytes_ + at_, kSessionTokenDigits);
    out[kSessionTokenDigits] = '\0';
    at_ += kSessionTokenDigits;
    return 1;
  }
  // The line feed that ends the line, and nothing after it.
  int end() {
    int r = literal("\n");
    return r == 1 && at_ != length_ ? -1 : r;
  }
  bool more() const { return at_ < length_; }
  char peek() const { return bytes_[at_]; }

 private:
  const char* bytes_;
  std::size_t length_;
  std::size_t at_ = 0;
};

}  // namespace

int parse_pairing_line(const char* bytes, std::size_t length, PairingLine* line) {
  LineScan scan(bytes, length);
  PairingLine parsed;
  int r;
  // Each step either matched (and the next begins) or ends the parse with its answer.
  if ((r = scan.literal(QF_PAIR_KEYWORD)) != 1 || (r = scan.literal(" ")) != 1) return r;
  if ((r = scan.number(5, &parsed.port)) != 1) return r;
  if (parsed.port < 1 || parsed.port > 65535) return -1;
  if (!scan.more()) return 0;
  if (scan.peek() == '\n') {
    if ((r = scan.end()) != 1) return r;
  } else {
    if ((r = scan.literal(" ")) != 1) return r;
    if (!scan.more()) return 0;
    if (scan.peek() == QF_SESSION_KEYWORD[0]) {
      if ((r = scan.literal(QF_SESSION_KEYWORD)) != 1 || (r = scan.end()) != 1) return r;
      parsed.kind = PairingLine::kSession;
    } else {
      if ((r = scan.literal(QF_RESUME_KEYWORD)) != 1 || (r = scan.literal(" ")) != 1) return r;
      if ((r = scan.number(10, &parsed.id)) != 1 || (r = scan.literal(" ")) != 1) return r;
      if ((r = scan.token(parsed.token)) != 1 || (r = scan.literal(" ")) != 1) return r;
      if ((r = scan.number(20, &parsed.received)) != 1 || (r = scan.end()) != 1) return r;
      parsed.kind = PairingLine::kResume;
    }
  }
  *line = parsed;
  wipe_secret(parsed.token, sizeof parsed.token);
  return 1;
}

void Pairing::add(int handle, std::uint32_t address, bool request, int port,
                  PairClock::time_point now) {
  auto& entries = buckets_[address].entries;
  auto at = std::upper_bound(entries.begin(), entries.end(), now,
                             [](PairClock::time_point t, const Entry& e) { return t < e.since; });
  entries.insert(at, Entry{handle, request, port, Line::kNone, false, false, false, false, now});
  where_[handle] = address;
  ++waiting_;
}

void Pairing::add_request(int handle, std::uint32_t address, int port, PairClock::time_point now) {
  add(handle, address, true, port, now);
}

void Pairing::add_notification(int handle, std::uint32_t address, PairClock::time_point now) {
  add(handle, address, false, 0, now);
}

Pairing::Entry* Pairing::find(int handle) {
  auto it = where_.find(handle);
  if (it == where_.end()) return nullptr;
  for (Entry& e : buckets_[it->second].entries)
    if (e.handle == handle) return &e;
  return nullptr;
}

void Pairing::set_line(int handle, int port, bool exclusive) {
  Entry* e = find(handle);
  if (e == nullptr || e->request) return;
  e->port = port;
  e->line = Line::kWhole;
  e->exclusive = exclusive;
}

void Pairing::line_begun(int handle) {
  Entry* e = find(handle);
  if (e != nullptr && !e->request && e->line == Line::kNone) e->line = Line::kBegun;
}

void Pairing::remove(Bucket& bucket, std::size_t index, PairClock::time_point now, bool closed) {
  const Entry& e = bucket.entries[index];
  if (closed && e.request) bucket.closed.push_back({e.port, now});
  where_.erase(e.handle);
  bucket.entries.erase(bucket.entries.begin() + static_cast<std::ptrdiff_t>(index));
  --waiting_;
}

void Pairing::forget(int handle, PairClock::time_point now) {
  auto it = where_.find(handle);
  if (it == where_.end()) return;
  std::uint32_t address = it->second;
  Bucket& bucket = buckets_[address];
  for (std::size_t k = 0; k < bucket.entries.size(); ++k) {
    if (bucket.entries[k].handle == handle) {
      remove(bucket, k, now, true);
      break;
    }
  }
  if (bucket.entries.empty() && bucket.closed.empty()) buckets_.erase(address);
}

// How long a run of clients without a line may go on before its oldest are paired
// while it still goes on: ten windows, within half the timeout.
PairClock::duration settle_limit(const PairingRules& rules) {
  return std::min<PairClock::duration>(rules.window * 10, rules.timeout / 2);
}

// The connections of one address that no line pairs, in the order they arrived.
//
// Clients connect their request connection first and wait for it, so a notification
// connection belongs to a request connection that came before it, or in the pass over
// the request queue right after its own (the acceptor gives those its time). Older
// clients open one after another.
//
// Once a run of them is over, the newest notification connection takes the newest
// request connection, and so on back: whatever was left over from before (a scan, a
// half-open client) captures no one, and is marked stale. While a run goes on, its
// newest request connections may still wait for their notification connections: the
// oldest notification connections then take, in order, the oldest request connections
// that are not stale.
std::vector<Pairing::Match> Pairing::match_without_lines(const Bucket& bucket, bool over) {
  const auto& entries = bucket.entries;
  std::vector<Match> out;
  if (over) {
    std::size_t below = entries.size();  // the next request connection taken comes before this
    for (std::size_t n = entries.size(); n-- > 0;) {
      if (entries[n].request || entries[n].exclusive) continue;
      std::size_t k = below;
      while (k-- > 0 && !(entries[k].request && entries[k].since <= entries[n].since)) {
      }
      if (k == static_cast<std::size_t>(-1)) break;  // an older one finds nothing either
      out.push_back({k, n});
      below = k;
    }
    return out;
  }
  std::deque<std::size_t> free;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j < entries.size() && entries[j].since == entries[i].since) ++j;
    for (std::size_t k = i; k < j; ++k)
      if (entries[k].request && !entries[k].stale) free.push_back(k);
    for (std::size_t k = i; k < j; ++k) {
      if (entries[k].request || entries[k].exclusive || free.empty()) continue;
      out.push_back({free.front(), k});
      free.pop_front();
    }
    i = j;
  }
  return out;
}

void Pairing::decide_bucket(Bucket& bucket, PairClock::time_point now, const PairingRules& rules,
                            std::vector<PairingDecision>* out) {
  auto& entries = bucket.entries;
  auto index_of = [&](int handle) {
    for (std::size_t k = 0; k < entries.size(); ++k)
      if (entries[k].handle == handle) return k;
    return entries.size();
  };
  auto make_pair = [&](int request, int notification) {
    remove(bucket, index_of(request), now, false);
    remove(bucket, index_of(notification), now, false);
    out->push_back({PairingDecision::kPair, request, notification});
  };
  // Lines first, whatever the order the connections came in.
  std::vector<std::pair<int, int>> pairs;
  std::vector<int> refused;
  for (const Entry& note : entries) {
    if (note.request || note.line != Line::kWhole) continue;
    auto r = std::find_if(entries.begin(), entries.end(),
                          [&](const Entry& e) { return e.request && e.port == note.port; });
    if (r != entries.end()) {
      pairs.emplace_back(r->handle, note.handle);
    } else if (std::any_of(bucket.closed.begin(), bucket.closed.end(),
                           [&](const Closed& c) { return c.port == note.port; })) {
      refused.push_back(note.handle);  // its own request connection is gone: never another's
    } else if (note.exclusive && now >= note.since + rules.window) {
      refused.push_back(note.handle);
    }
  }
  for (auto [request, notification] : pairs) make_pair(request, notification);
  for (int handle : refused) {
    std::size_t k = index_of(handle);
    bool gone = entries[k].exclusive;
    remove(bucket, k, now, false);
    out->push_back({gone ? PairingDecision::kGone : PairingDecision::kClose, -1, handle});
  }
  // Then the rest: a run of clients without a line once it is over (nothing has come
  // from the address for the window), or its oldest once they are overdue.
  auto limit = settle_limit(rules);
  for (Entry& e : entries) {
    e.ripe = now >= e.since + rules.window;
    e.overdue = now >= e.since + limit;
  }
  bool over = entries.empty() || now >= entries.back().since + rules.window;
  pairs.clear();
  for (const Match& m : match_without_lines(bucket, over)) {
    const Entry& note = entries[m.notification];
    if (note.line != Line::kBegun && !note.exclusive && (over || note.overdue))
      pairs.emplace_back(entries[m.request].handle, note.handle);
  }
  for (auto [request, notification] : pairs) make_pair(request, notification);
  if (over) {
    std::vector<bool> taken(entries.size(), false);
    for (const Match& m : match_without_lines(bucket, true)) taken[m.request] = true;
    for (std::size_t k = 0; k < entries.size(); ++k)
      if (entries[k].request && !taken[k]) entries[k].stale = true;
  }
}

// Closes the oldest waiting connection of one address (or of all, when only is null)
// that the bounds may close: past its window without a partner, or any with
// whatever_state. False when there is none.
bool Pairing::close_oldest(Bucket* only, PairClock::time_point now, const PairingRules& rules,
                           bool whatever_state, std::vector<PairingDecision>* out) {
  Bucket* oldest_bucket = nullptr;
  std::size_t oldest_index = 0;
  auto consider = [&](Bucket& bucket) {
    std::vector<bool> partnered(bucket.entries.size(), false);
    if (!whatever_state) {
      // A run of clients still going on may pair any of its connections yet.
      if (now < bucket.entries.back().since + rules.window) return;
      for (const Match& m : match_without_lines(bucket, true))
        partnered[m.request] = partnered[m.notification] = true;
    }
    for (std::size_t k = 0; k < bucket.entries.size(); ++k) {
      const Entry& e = bucket.entries[k];
      if (!whatever_state && (partnered[k] || now < e.since + rules.window)) continue;
      if (oldest_bucket == nullptr || e.since < oldest_bucket->entries[oldest_index].since) {
        oldest_bucket = &bucket;
        oldest_index = k;
      }
      break;  // entries are in order of arrival: the first that may go is the oldest
    }
  };
  if (only != nullptr) {
    consider(*only);
  } else {
    for (auto& [address, bucket] : buckets_) consider(bucket);
  }
  if (oldest_bucket == nullptr) return false;
  int handle = oldest_bucket->entries[oldest_index].handle;
  remove(*oldest_bucket, oldest_index, now, true);
  out->push_back({PairingDecision::kClose, -1, handle});
  return true;
}

// Connections that can be paired are paired before the bounds are applied, and the
// bounds never close one that can still pair: a crowd that connects at once may well be
// accepted in one go, beyond them, its lines still on the way.
std::vector<PairingDecision> Pairing::decide(PairClock::time_point now, const PairingRules& rules) {
  std::vector<PairingDecision> out;
  for (auto& [address, bucket] : buckets_) {
    std::erase_if(bucket.closed, [&](const Closed& c) { return now - c.at >= rules.timeout; });
    for (std::size_t k = 0; k < bucket.entries.size();) {
      if (now - bucket.entries[k].since >= rules.timeout) {
        out.push_back({PairingDecision::kClose, -1, bucket.entries[k].handle});
        remove(bucket, k, now, true);
      } else {
        ++k;
      }
    }
  }
  for (auto& [address, bucket] : buckets_) decide_bucket(bucket, now, rules, &out);
  for (auto& [address, bucket] : buckets_) {
    while (static_cast<int>(bucket.entries.size()) > rules.per_address &&
           close_oldest(&bucket, now, rules, false, &out)) {
    }
  }
  while (waiting_ > rules.total && close_oldest(nullptr, now, rules, false, &out)) {
  }
  long ceiling = 4L * rules.total;
  while (waiting_ > ceiling && close_oldest(nullptr, now, rules, true, &out)) {
  }
  std::erase_if(buckets_, [](const auto& item) {
    return item.second.entries.empty() && item.second.closed.empty();
  });
  return out;
}

PairClock::time_point Pairing::next_event(const PairingRules& rules) const {
  PairClock::time_point next = PairClock::time_point::max();
  for (const auto& [address, bucket] : buckets_) {
    for (const Entry& e : bucket.entries) {
      next = std::min(next, e.since + rules.timeout);
      if (!e.ripe) next = std::min(next, e.since + rules.window);
      if (!e.request && !e.overdue) next = std::min(next, e.since + settle_limit(rules));
    }
  }
  return next;
}

// ---- The acceptor thread ----

namespace {

constexpr const char* kFront = "quillfeathers_server";  // the lines are the server front's
constexpr DiagLine kAccept{130, "Impossible d'etablir la connexion TCP"};
constexpr DiagLine kClientThread{136, "Impossible de créer le thread CLient"};
constexpr DiagLine kResumeRefused{320, "Reprise de session refusée"};

constexpr std::size_t kLineMax = kPairingLineMax;

struct Waiting {
  bool request;
  std::uint32_t address;
  int port;  // request: the peer port; notification: the port its line named, or 0
  PairClock::time_point since;
  char line[kLineMax];
  std::size_t length = 0;
  bool line_done = false;
  PairingLine parsed;  // once line_done
  bool half_closed = false;  // its peer sent data, then shut its side: no more polling for that
};

}  // namespace

struct Acceptor {
  void* pair;  // the launch's block holding both listeners, released with the acceptor
  void* (*serve_client)(void*);  // each client thread's start routine
  ClientThreads* threads = nullptr;  // run serve_client, parked between clients
  ServerSocket* request;
  ServerSocket* notification;
  int wake[2] = {-1, -1};  // a byte on it ends the thread
  int reserve = -1;  // a spare descriptor, given up to refuse a connection at the limit
  // The keepalive and peer timeout the listeners hold, which accepted connections inherit.
  int tuned_idle_ms = -1;
  int tuned_timeout_ms = -1;
  std::atomic<bool> stopping{false};
  // The thread that runs it: a stop asked on that thread (a departure handler called
  // there) cannot wait for it, so that thread finishes the stop itself.
  std::atomic<std::thread::id> runner{};
  bool stopped_from_within = false;  // the runner's own
  std::mutex done_lock;
  std::condition_variable done_signal;
  bool done = false;

  Pairing pairing;
  std::unordered_map<int, Waiting> waiting;
  PairClock::time_point quiet_until{};  // accept failures are not reported before then
  PairClock::time_point paused_until{};  // no descriptor, not even the spare: wait a bit
  // When the grace of the next suspended session client ends. A client suspended while
  // the thread waits is looked at within a second (the longest wait).
  PairClock::time_point next_expiry = PairClock::time_point::max();
  std::uint64_t suspensions_seen = 0;  // registry_suspensions() at the last look
};

namespace {

void report_failed_accept(Acceptor* a, int err) {
  auto now = PairClock::now();
  if (now < a->quiet_until) return;
  // A failure that repeats is written once a second at most.
  a->quiet_until = now + std::chrono::seconds(1);
  report_accept_failure(err);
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
    sockaddr_in peer{};
    fd = accept_connection(listener, &peer);
    if (fd >= 0) ::close(fd);
    a->reserve = open_reserve();
  }
  if (fd < 0) a->paused_until = PairClock::now() + std::chrono::milliseconds(50);
}

// Accepted connections inherit the listeners' options (Linux), which are set again when
// a setting they depend on has changed: on the listeners, and on whatever they gave
// before. Keepalive and the rest are for clients; that a connection still waiting for
// its partner has them too does no harm.
void tune_listeners(Acceptor* a, int idle_ms, int timeout_ms) {
  for (ServerSocket* s : {a->request, a->notification}) tune_accepted(s->fd, idle_ms, timeout_ms);
  a->tuned_idle_ms = idle_ms;
  a->tuned_timeout_ms = timeout_ms;
}

void tune_pair(Acceptor* a, int request_fd, int notification_fd) {
  int idle = get_keepalive_idle_ms(), timeout = get_peer_timeout_ms();
  if (idle == a->tuned_idle_ms && timeout == a->tuned_timeout_ms) return;
  tune_listeners(a, idle, timeout);
  for (const auto& [fd, c] : a->waiting) tune_accepted(fd, idle, timeout);
  for (int fd : {request_fd, notification_fd}) tune_accepted(fd, idle, timeout);
}

// A client whose thread could not be started: nobody would read it, so it goes, and its
// server program hears of it.
void client_thread_refused(void* id_arg) {
  diag_line(kFront, kClientThread);
  remove_client(static_cast<int>(reinterpret_cast<std::intptr_t>(id_arg)));
}

void start_client(Acceptor* a, int request_fd, int notification_fd, bool session) {
  if (registry_live_count() >= get_max_clients()) {  // beyond the limit: closed at once
    ::close(request_fd);
    ::close(notification_fd);
    return;
  }
  tune_pair(a, request_fd, notification_fd);
  // The client's own endpoint copies, carrying its connections, for the registry to own.
  ServerSocket* request = connection_endpoint(a->request, request_fd);
  ServerSocket* notification = connection_endpoint(a->notification, notification_fd);
  int id = -1;
  if (request != nullptr && notification != nullptr)
    id = session ? registry_add_session(request, notification, a) : registry_add_from(request, notification, a);
  if (id < 0) {  // out of memory: the pair cannot be served
    std::free(request);
    std::free(notification);
    ::close(request_fd);
    ::close(notification_fd);
    return;
  }
  void* id_arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(id));
  if (client_threads_run(a->threads, id_arg) != 0) client_thread_refused(id_arg);
}

// A session's line that cannot be honoured: the peer is told GONE, and the line says so,
// without the token. A fresh connection's buffer takes the five bytes at once.
void refuse_resume(int notification_fd) {
  say_resume_refused();  // first: whoever reads GONE can find the line written
  [[maybe_unused]] ssize_t n =
      ::send(notification_fd, QF_GONE_LINE, sizeof QF_GONE_LINE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A resume is handed to the client's own thread, which may be busy: the acceptor never
// waits for it. It is no new client, so the client cap does not refuse it.
void resume_client(Acceptor* a, const PairingLine& line, int request_fd, int notification_fd) {
  tune_pair(a, request_fd, notification_fd);
  if (registry_offer_resume(line.id, line.token, line.received, request_fd, notification_fd)) return;
  refuse_resume(notification_fd);
  ::close(request_fd);
  ::close(notification_fd);
}

void enlist(Acceptor* a, int fd);
void accept_all(Acceptor* a, std::vector<int>* fresh);

// Accepts everything pending on one listener; the new descriptors go to *fresh.
// Every connection of one pass gets the same time, `now`.
void accept_pending(Acceptor* a, bool request, PairClock::time_point now, std::vector<int>* fresh) {
  ServerSocket* listener = request ? a->request : a->notification;
  for (;;) {
    sockaddr_in peer{};
    int fd = accept_connection(listener->fd, &peer);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      report_failed_accept(a, err);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        refuse_one(a, listener->fd);
      }
      return;
    }
    Waiting c{};
    c.request = request;
    c.address = peer.sin_addr.s_addr;
    c.port = request ? ntohs(peer.sin_port) : 0;
    c.since = now;
    a->waiting.emplace(fd, c);
    enlist(a, fd);
    fresh->push_back(fd);
  }
}

// Hands a waiting connection to the pairing rules, with what is known of it.
void enlist(Acceptor* a, int fd) {
  const Waiting& c = a->waiting.at(fd);
  if (c.request) {
    a->pairing.add_request(fd, c.address, c.port, c.since);
    return;
  }
  a->pairing.add_notification(fd, c.address, c.since);
  if (c.line_done) {
    a->pairing.set_line(fd, c.port, c.parsed.kind != PairingLine::kPlain);
  } else if (c.length > 0) {
    a->pairing.line_begun(fd);
  }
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
  Waiting& c = a->waiting.at(fd);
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
  int parsed = parse_pairing_line(c.line, c.length, &c.parsed);
  if (parsed < 0 || (parsed == 0 && c.length == kLineMax)) {
    drop(a, fd);  // not a pairing line: never paired
  } else if (parsed == 1) {
    wipe_secret(c.line, sizeof c.line);  // a resume's token is kept in c.parsed alone
    c.line_done = true;
    c.port = c.parsed.port;
    a->pairing.set_line(fd, c.port, c.parsed.kind != PairingLine::kPlain);
  } else {
    a->pairing.line_begun(fd);
  }
}

// Both queues, requests first, then requests again: a request connection that came
// while the notification queue was read may be the one of a notification connection
// just taken, so it is given that pass's time (docs/protocol.md).
void accept_all(Acceptor* a, std::vector<int>* fresh) {
  accept_pending(a, true, PairClock::now(), fresh);
  PairClock::time_point notifications = PairClock::now();
  accept_pending(a, false, notifications, fresh);
  accept_pending(a, true, notifications, fresh);
}

// Clients started between two drains of the listen queues within one batch of decisions.
constexpr int kStartsPerDrain = 64;

// Carries the decisions out. A pair one of whose peers has just closed is not made:
// that one goes, the other waits again. In a long batch the listen queues are drained
// again (into *fresh) every kStartsPerDrain clients started, so that a crowd does not
// fill them and make connecting peers wait for their SYN to be sent again; a drain
// after every client would mostly find nothing.
void carry_out(Acceptor* a, const std::vector<PairingDecision>& decisions, std::vector<int>* fresh) {
  int started = 0;
  for (const PairingDecision& d : decisions) {
    if (d.kind != PairingDecision::kPair) {
      if (d.kind == PairingDecision::kGone) refuse_resume(d.notification);
      a->waiting.erase(d.notification);
      ::close(d.notification);
      continue;
    }
    if (a->stopping) return;  // what is left waits in a->waiting, which the stop closes
    bool request_gone = peer_gone(d.request), notification_gone = peer_gone(d.notification);
    if (!request_gone && !notification_gone) {
      PairingLine line = a->waiting.at(d.notification).parsed;
      a->waiting.erase(d.request);
      a->waiting.erase(d.notification);
      if (line.kind == PairingLine::kResume) {
        resume_client(a, line, d.request, d.notification);
        wipe_secret(line.token, sizeof line.token);
        continue;
      }
      start_client(a, d.request, d.notification, line.kind == PairingLine::kSession);
      if (++started % kStartsPerDrain == 0 && a->paused_until <= PairClock::now()) {
        accept_all(a, fresh);
      }
      continue;
    }
    // Both go back in their places, then the one that is gone leaves as any closed
    // connection does: a line naming a request connection gone this way closes its
    // notification connection too.
    enlist(a, d.request);
    enlist(a, d.notification);
    if (request_gone) drop(a, d.request);
    if (notification_gone) drop(a, d.notification);
  }
}

// Looks at what newly accepted connections have already said (a close, a line).
void look_at(Acceptor* a, const std::vector<int>& fresh) {
  std::vector<pollfd> fds;
  for (int fd : fresh) {
    const Waiting& c = a->waiting.at(fd);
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
  registry_remove_from(a);
  acceptor_discard(a);
}

// The descriptor table grows as descriptors are given out, and once the process has
// threads each growth waits for an RCU grace period, during which accepts stall: it is
// grown here, once, to what the client cap implies (two per client and the waiting
// ones), within the descriptor limit. The table never shrinks.
void grow_descriptor_table(int any_fd) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  rlim_t wanted = 2 * static_cast<rlim_t>(get_max_clients()) +
                  static_cast<rlim_t>(get_pair_waiting_total()) + 64;
  rlim_t highest = std::min(wanted, limit.rlim_cur - 1);
  int fd = ::fcntl(any_fd, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (fd >= 0) ::close(fd);
}

int poll_timeout(const Acceptor* a, const PairingRules& rules, PairClock::time_point now) {
  PairClock::time_point next = std::min(a->pairing.next_event(rules), now + std::chrono::seconds(1));
  next = std::min(next, a->next_expiry);
  if (a->paused_until > now) next = std::min(next, a->paused_until);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace


Acceptor* acceptor_create(void* pair, ServerSocket* request, ServerSocket* notification,
                          void* (*serve_client)(void*)) {
  auto* a = seams::make<Acceptor>();
  if (a == nullptr) return nullptr;
  a->pair = pair;
  a->serve_client = serve_client;
  a->request = request;
  a->notification = notification;
  a->threads = client_threads_create(serve_client, client_thread_refused);
  if (a->threads == nullptr) {
    delete a;
    return nullptr;
  }
  if (::pipe2(a->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    client_threads_close(a->threads);
    delete a;
    return nullptr;
  }
  a->reserve = open_reserve();
  grow_descriptor_table(a->wake[0]);
  tune_listeners(a, get_keepalive_idle_ms(), get_peer_timeout_ms());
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
    // Both queues were drained at the end of the last round: what comes now comes after
    // a spell with nothing from anyone.
    int ready = ::poll(fds.data(), fds.size(), poll_timeout(a, rules, now));
    if (ready < 0 && errno != EINTR) break;
    if (a->stopping) break;
    // The graces are looked at when one ends, or when a client was suspended since the
    // last look; a busy acceptor does not walk the clients at every wake.
    auto woke = PairClock::now();
    std::uint64_t suspensions = registry_suspensions();
    if (woke >= a->next_expiry || suspensions != a->suspensions_seen) {
      a->suspensions_seen = suspensions;
      a->next_expiry = registry_expire_sessions(a, woke);
    }
    if (a->stopping) break;  // a departure handler may have asked
    for (std::size_t k = 3; k < fds.size(); ++k)
      if (fds[k].revents != 0 && a->waiting.count(fds[k].fd) != 0)
        read_waiting(a, fds[k].fd, fds[k].revents);
    std::vector<int> fresh;
    if (a->paused_until <= PairClock::now()) {
      accept_all(a, &fresh);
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
  client_threads_close(a->threads);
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

void say_resume_refused() {
  diag_line(kFront, kResumeRefused);
}

}  // namespace qf

// acceptor: takes clients on. It waits on both listening ports at once, keeps the
// connections that await their partner and pairs each notification connection with
// the request connection of the same client (docs/protocol.md, "The two connections").
//
// The pairing rules are a class of their own, without sockets, so that they can be
// driven and checked event by event; the acceptor feeds it what the sockets say.
// Internal to the server front. No call here throws but std::bad_alloc from the
// containers (of Pairing, of the acceptor) when memory runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "server_tcp.h"

namespace qf {

using PairClock = std::chrono::steady_clock;

struct PairingRules {
  std::chrono::milliseconds window{100};   // a notification without its line waits this
  std::chrono::milliseconds timeout{5000};  // an unpaired connection is closed after this
  int per_address = 64;                     // waiting connections from one peer address
  int total = 1024;                         // waiting connections in all
};
// The rules as the server settings give them now (each read once); any thread.
PairingRules pairing_rules_now();

// What the acceptor must do: pair two connections, close one, or tell one GONE and
// close it (a session's line that names no request connection waiting).
struct PairingDecision {
  enum Kind { kPair, kClose, kGone } kind;
  int request;       // kPair: the request connection
  int notification;  // kPair: the notification connection; kClose, kGone: the one to close
};

// Connections are named by a handle of the caller's (the acceptor uses descriptors).
// Every connection a decision names is forgotten by the time decide() returns.
// Pairing holds no socket, clock or lock: it never closes anything itself, and one
// thread at a time uses it (the acceptor's own).
//
// Times order the connections: the acceptor gives every connection of one pass over a
// listen queue the pass's time, and a request connection taken by the pass right after
// a pass over the notification queue that pass's time, since it may belong to one of
// those notification connections. A notification connection is only ever paired with a
// request connection of a time no later than its own.
class Pairing {
 public:
  // A connection that now waits for its partner, from peer `address`, accepted at now;
  // a request connection also gives its peer port. The handle must not be waiting
  // already. A connection added again (a pair that could not be made) keeps its place
  // when it is given its first time again.
  void add_request(int handle, std::uint32_t address, int port, PairClock::time_point now);
  void add_notification(int handle, std::uint32_t address, PairClock::time_point now);
  // The notification connection's pairing line named this request port. An unknown
  // handle is ignored. A session's line (exclusive) pairs by its port only, never by the
  // rule for connections without a line, which could pair it with another user's
  // request connection behind the same router; once its window has passed with no
  // request connection of that port waiting, it is told GONE.
  void set_line(int handle, int port, bool exclusive = false);
  // The notification connection has sent the beginning of a line: it waits for the rest
  // (until the timeout), whatever the window. An unknown handle is ignored.
  void line_begun(int handle);
  // Forgets a connection (its peer closed it, or it sent something else than the line).
  // A request connection forgotten is remembered as closed for the pairing timeout, so
  // that a line naming it closes its notification connection too. An unknown handle is
  // ignored.
  void forget(int handle, PairClock::time_point now = PairClock::now());
  // What is to be done now, in the order to do it: first the closes of the connections
  // that waited past the timeout; then the pairs, per address, by pairing line first
  // (and the closes of notification connections whose line names a request connection
  // closed meanwhile), then, for the connections without a line, in the order they
  // connected (docs/protocol.md); then the closes of what waits beyond the bounds (the
  // oldest past its window without a partner, per address then in all; past four times
  // the total, the oldest whatever its state). Empty when nothing is due.
  std::vector<PairingDecision> decide(PairClock::time_point now, const PairingRules& rules);
  // When decide() next has something to do without a new event (max() when never).
  PairClock::time_point next_event(const PairingRules& rules) const;
  // Connections waiting, and whether this one is among them.
  int waiting() const { return waiting_; }
  bool knows(int handle) const { return where_.count(handle) != 0; }

 private:
  enum class Line : std::uint8_t { kNone, kBegun, kWhole };
  struct Entry {
    int handle;
    bool request;
    int port;  // request: its peer port; notification: the port its line named, or 0
    Line line = Line::kNone;
    bool exclusive = false;  // a session's line: paired by its port only
    bool ripe = false;     // its window has passed, as decide() last saw it
    bool overdue = false;  // its settle limit has passed, as decide() last saw it
    bool stale = false;    // a request connection a finished run left over
    PairClock::time_point since;
  };
  struct Closed {
    int port;
    PairClock::time_point at;
  };
  struct Bucket {  // one peer address, in order of arrival (time, then order added)
    std::vector<Entry> entries;
    std::vector<Closed> closed;  // its request connections closed within the timeout
  };
  // A pair that the rule for connections without a line would make: indices into entries.
  struct Match {
    std::size_t request, notification;
  };

  void add(int handle, std::uint32_t address, bool request, int port, PairClock::time_point now);
  Entry* find(int handle);
  void remove(Bucket& bucket, std::size_t index, PairClock::time_point now, bool closed);
  static std::vector<Match> match_without_lines(const Bucket& bucket, bool over);
  void decide_bucket(Bucket& bucket, PairClock::time_point now, const PairingRules& rules,
                     std::vector<PairingDecision>* out);
  bool close_oldest(Bucket* only, PairClock::time_point now, const PairingRules& rules,
                    bool whatever_state, std::vector<PairingDecision>* out);

  std::unordered_map<std::uint32_t, Bucket> buckets_;
  std::unordered_map<int, std::uint32_t> where_;  // handle -> address
  int waiting_ = 0;
};

// A pairing line (docs/protocol.md, "The two connections" and "Sessions").
struct PairingLine {
  enum Kind { kPlain, kSession, kResume } kind = kPlain;
  int port = 0;                 // the request connection's port, 1 to 65535
  int id = 0;                   // kResume: the client, 0 to 2 147 483 647
  char token[33] = {};          // kResume: 32 lowercase hexadecimal digits
  std::uint64_t received = 0;   // kResume: the notifications the client received
};
// The longest pairing line, a resume's, line feed included.
inline constexpr std::size_t kPairingLineMax =
    sizeof "PAIR 65535 RESUME 2147483647  18446744073709551615\n" - 1 + 32;
// Parses bytes that a notification connection sent: 1 a whole line, "PAIR <port>\n",
// "PAIR <port> SESSION\n" or "PAIR <port> RESUME <id> <token> <received>\n" (*line
// set), 0 a leading part of one (more may come; also for no bytes), -1 anything else.
// Bytes after the line feed make it -1. *line is set only for 1. Pure: any thread.
int parse_pairing_line(const char* bytes, std::size_t length, PairingLine* line);

// ---- The acceptor thread ----
//
// The acceptor's state (its waiting connections, its Pairing) is its thread's alone
// while acceptor_run runs; acceptor_stop takes it over once the thread has said it is
// done. Its lines are the server front's ("quillfeathers_server"): 130 when an accept
// fails (after the endpoint's line 52; once a second at most while the failure repeats),
// 136 when a client thread cannot start (that client is removed at once).

struct Acceptor;
// Takes the bound listening endpoints (request port, notification port; made
// non-blocking here) and the launch's malloc'ed block that holds them (pair), and owns
// them from then on: the block, both endpoints and their sockets. Each client thread
// starts with serve_client, given the client's identifier by value in the pointer. Null
// when its resources (memory, the wake-up pipe) cannot be made; all of them then stay
// the caller's. Any thread.
Acceptor* acceptor_create(void* pair, ServerSocket* request, ServerSocket* notification,
                          void* (*serve_client)(void*));
// Run by the acceptor thread, once: accepts, pairs and runs serve_client for each pair
// on a thread of its own (one of its parked client threads when one waits, else a new
// detached one: client_threads.h), its connections in endpoint copies it makes for the
// registry (connection_endpoint), registered with this acceptor as its origin. A pair
// beyond get_max_clients, or one the registry has no memory for, is closed at once
// without a line. Returns when acceptor_stop asks, or when poll itself fails; either way
// it has said it is done (acceptor_abandon), and the acceptor and its clients stay as
// they are until acceptor_stop.
void acceptor_run(Acceptor* acceptor);
// Once acceptor_run has begun or acceptor_abandon was called (else it waits for ever):
// ends the run and waits for it, closes the waiting connections and both listeners,
// removes the clients it added (each departure on the calling thread), ends its parked
// client threads and releases it with its pair. The acceptor is gone when it returns. Called on the acceptor's own
// thread (a departure handler), it only asks: the run ends when the caller has
// returned to it, and that thread does the rest.
void acceptor_stop(Acceptor* acceptor);
// Releases an acceptor that never ran (nor will), with its endpoints, its waiting
// connections, its parked client threads and its pair; its clients, if any, stay
// registered. Any thread.
void acceptor_discard(Acceptor* acceptor);
// An acceptor thread that ends without running it says so, so that a stop does not wait.
void acceptor_abandon(Acceptor* acceptor);
// The request port it listens on, as given to the bind (its low 16 bits). Any thread.
int acceptor_port(const Acceptor* acceptor);
// The server front's line for a resume refused (320): by the acceptor for the lines it
// refuses, by a client thread for a resume it cannot give in full. Any thread.
void say_resume_refused();

}  // namespace qf

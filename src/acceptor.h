// acceptor: takes clients on. It waits on both listening ports at once, keeps the
// connections that await their partner and pairs each notification connection with
// the request connection of the same client (docs/protocol.md, "The two connections").
//
// The pairing rules are a class of their own, without sockets, so that they can be
// driven and checked event by event; the acceptor feeds it what the sockets say.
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
// The rules as the server settings give them now.
PairingRules pairing_rules_now();

// What the acceptor must do: pair two connections, or close one.
struct PairingDecision {
  enum Kind { kPair, kClose } kind;
  int request;       // kPair: the request connection
  int notification;  // kPair: the notification connection; kClose: the one to close
};

// Connections are named by a handle of the caller's (the acceptor uses descriptors).
// Every connection a decision names is forgotten by the time decide() returns.
class Pairing {
 public:
  void add_request(int handle, std::uint32_t address, int port, PairClock::time_point now);
  void add_notification(int handle, std::uint32_t address, PairClock::time_point now);
  // The notification connection's pairing line named this request port.
  void set_line(int handle, int port);
  // Forgets a connection (its peer closed it, or it sent something else than the line).
  void forget(int handle);
  std::vector<PairingDecision> decide(PairClock::time_point now, const PairingRules& rules);
  // When decide() next has something to do without a new event (max() when never).
  PairClock::time_point next_event(const PairingRules& rules) const;
  int waiting() const { return waiting_; }
  bool knows(int handle) const { return where_.count(handle) != 0; }

 private:
  struct Entry {
    int handle;
    int port;  // request: its peer port; notification: the port its line named, or 0
    PairClock::time_point since;
  };
  struct Bucket {  // one peer address; both lists in order of arrival
    std::vector<Entry> requests;
    std::vector<Entry> notifications;
  };
  void close(std::uint32_t address, bool request, std::size_t index,
             std::vector<PairingDecision>* out);
  void pair(Bucket& bucket, std::size_t request, std::size_t notification,
            std::vector<PairingDecision>* out);
  void decide_bucket(Bucket& bucket, PairClock::time_point now, const PairingRules& rules,
                     std::vector<PairingDecision>* out);

  std::unordered_map<std::uint32_t, Bucket> buckets_;
  std::unordered_map<int, std::uint32_t> where_;  // handle -> address
  int waiting_ = 0;
};

// Parses bytes that a notification connection sent: 1 a whole line "PAIR <port>\n" with a
// port of 1 to 65535 (*port set), 0 a leading part of one (more may come), -1 anything
// else. Bytes after the line feed make it -1.
int parse_pairing_line(const char* bytes, std::size_t length, int* port);

// ---- The acceptor thread ----

struct ServerPair;
struct Acceptor;
// Takes the pair of bound listening endpoints, and owns it from then on. Null when its
// resources cannot be made (the pair then stays the caller's).
Acceptor* acceptor_create(ServerPair* pair);
// Serves until acceptor_stop; run by the acceptor thread.
void acceptor_run(Acceptor* acceptor);
// From another thread, once acceptor_run has begun: ends it, closes the waiting
// connections and both listeners, removes the clients it added and releases it.
void acceptor_stop(Acceptor* acceptor);
// Releases an acceptor that never ran, with its endpoints.
void acceptor_discard(Acceptor* acceptor);
// An acceptor thread that ends without running it says so, so that a stop does not wait.
void acceptor_abandon(Acceptor* acceptor);
// The request port it listens on.
int acceptor_port(const Acceptor* acceptor);

}  // namespace qf

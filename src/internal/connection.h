// connection: one stream connection of a client, as the server front uses it: its
// descriptor, its send lock and its count of receives under way; sending a whole
// message within a deadline, and the part of a batch send that goes out without
// waiting; waiting for bytes and receiving; holding replies to go out together in one
// send; the options of an accepted connection; closing it under its lock once no
// receive uses it. Every stream write of the server front goes through here.
//
// A connection is either owned or over an endpoint's slots:
// - owned: the registry's, for a registered client, over the registry's copy of the
//   endpoint, whose client_fd it owns from then on. A send holds the send lock for the
//   whole message, writes on the descriptor itself and gives up at its deadline; a
//   receive goes through the endpoint's receive slot without the lock, counted, so that
//   a close waits for it; the close is the connection's.
// - over an endpoint's slots: for a Client that a program built by hand. Sends and
//   receives are the slots' own; nothing is locked, and the descriptor stays the
//   program's: nothing here closes or shuts it down.
// Failures write the endpoint's own lines (server_tcp 78 for a send, 52 for an accept,
// 137 for a close) with serrno set as the endpoint sets it.
//
// Threads: any thread, for every call; one thread at a time receives (the one that
// serves the client; asserted for a request connection in a debug build). Lock order: a
// connection's send lock is taken with no registry lock held (asserted likewise), and
// the log's lock may be taken under it (a failed send's line); it is the innermost lock
// but for the log's.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "internal/deadline.h"
#include "internal/session.h"
#include "server_settings.h"
#include "server_tcp.h"

namespace qf {

// A connection's send lock. A free lock is taken with one atomic exchange; a sender
// that finds it held waits for it up to its deadline on a condition variable, not a
// timed mutex, so that sanitizers see every wait.
class SendLock {
 public:
  void lock();
  bool try_lock();
  bool try_lock_until(Deadline::Clock::time_point deadline);
  void unlock();

 private:
  std::atomic<bool> held_{false};
  std::atomic<int> waiters_{0};  // senders in the slow path; unlock wakes one
  std::mutex state_;
  std::condition_variable free_;
};

class Connection;

// What a session client's request connection also waits on while it is received from:
// its notification connection, which the client may only write one line on or close,
// and a wake-up descriptor that another thread makes readable. When either is ready,
// ready() is called on the receiving thread, with the notification connection's
// descriptor when that one is ready (-1 otherwise; it stays valid for the call), to read
// what it needs; its answer may end the receiving.
struct ReceiveWatch {
  enum class Action {
    kGoOn,     // go on waiting for requests
    kEndRead,  // the client is leaving: what it sent is served, then the stream ends
    kEnd,      // the stream ends now
  };
  Connection* notification = nullptr;
  int wake_fd = -1;
  Action (*ready)(void* context, int notification_fd, bool woken) = nullptr;
  void* context = nullptr;
};

class Connection {
 public:
  // What a failed send does to the connection: a reply lost or cut leaves the stream of
  // replies unusable, so a request connection is shut down (its reader then reads the
  // end and the client goes); a notification connection is closed, alone.
  enum class Role { kRequest, kNotification };

  // An owned connection without its endpoint yet: own() gives it.
  explicit Connection(Role role) : role_(role), owned_(true) {}
  // A connection over the slots of a program's endpoint.
  Connection(Role role, ServerSocket* endpoint) : role_(role), owned_(false), endpoint_(endpoint) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Takes the endpoint copy whose client_fd it owns from now on. Before any other call.
  void own(ServerSocket* endpoint) { endpoint_ = endpoint; }

  // Sends text whole within the deadline, which also bounds the wait for the send lock.
  // 1 sent; 0 when it fails or times out (serrno 5, line 78, "Connection timed out" for
  // the deadline), or the connection is closed already (serrno 5, no line).
  int send(const char* text, Deadline deadline);
  // The same within the stream's send deadline (get_send_deadline_ms), counted from the
  // moment the send first has to wait, for the lock or for room in the socket: a send
  // that waits for neither never reads the clock.
  int send(const char* text);
  // The same for a text whose length the caller knows (a NUL at text[length]).
  int send(const char* text, std::size_t length);
  // Closed: by close(), or by a failed notification send.
  bool closed() const { return closed_.load(); }

  // Sends text on every connection of the batch (owned notification connections, none
  // closed at the snapshot but those that keep for a session) without waiting on any
  // one: the slow ones are waited for together, up to the deadline in all. A
  // connection that keeps (send_kept) keeps `kept`, the same text, first, and fails
  // nothing: it is shut down instead, and its client suspended. A connection whose lock another sender holds
  // is tried again every few milliseconds. Each failure closes that connection (under its
  // lock, or by its holder when the lock is held past the deadline) and calls failed()
  // after the send's own line. Gives the number of failures; with no memory to track
  // the batch, calls failed() once and gives 1, having sent nothing.
  static int send_batch(const std::vector<Connection*>& batch, const char* text,
                        Deadline deadline, void (*failed)(), const HeldMessage& kept = nullptr);

  // One receive through the endpoint's receive slot, without holding the send lock; a
  // close waits for it to come back (it shuts the connection down first to wake it).
  // Closed: buffer zeroed, serrno 4, -1, no line.
  ssize_t receive(char* buffer, std::size_t length);
  // The same receive for the request reader, which keeps only the bytes it got: over the
  // stream's own slot (server_receive_tcp) it reads without zeroing the buffer first,
  // with that slot's line on failure; any other slot is called as receive() does.
  ssize_t receive_bytes(char* buffer, std::size_t length);
  // Waits up to timeout_ms for bytes, or the end, to receive, counted like a receive. 1
  // ready (also when the wait itself fails: the receive then reports), 0 timed out, -1
  // closed (serrno 4).
  int wait_readable(int timeout_ms);
  // Holds replies to go out together, or lets them go. On an owned request connection
  // the sends made while replies are held are kept, in order, and the letting go writes
  // them in one send within the send deadline (line 78 and a shut-down connection when
  // that fails, as for a failed reply); held replies past 16 KiB go out with the send
  // that brings them there. Over a program's endpoint: TCP_CORK, nothing for a socket
  // that cannot cork.
  void hold_replies(bool hold);

  // Closes an owned connection once no receive uses it: a request connection is shut
  // down first, which wakes a receive or a wait under way, and a send (it fails). A
  // close that fails writes server_tcp line 137. Only one thread closes a connection.
  // Nothing for a connection over a program's endpoint.
  void close();

  // The send lock of an owned connection, for a test that holds it to see what waits.
  SendLock& send_lock() { return lock_; }

  // ---- Session clients ----
  //
  // A session client's notification connection keeps what is sent on it (session.h):
  // each notification is numbered and kept first, and whoever holds the send lock writes
  // every kept one not yet written, in order, so that the numbers are the order on the
  // wire whoever sends. A failure or a missed deadline shuts the connection down instead
  // of closing it: the thread that serves the client sees it, closes it and suspends the
  // client, whose notifications are kept meanwhile. Before any other call.
  void keep_for_session(HeldNotifications* held) { kept_ = held; }
  bool keeps() const { return kept_ != nullptr; }
  // Keeps message, then writes what is owed within the deadline (nothing while the
  // connection is closed or shut down). 1 once kept, whether or not it went out: it goes
  // out later on a new connection; 0 when it could not be kept (over its bound).
  int send_kept(const HeldMessage& message, Deadline deadline);
  // Writes line first (a SESSION line), then every kept notification not yet written,
  // within the deadline, under the send lock; 1 when all went out. A reopened
  // connection that keeps takes no notification before this. With locked, the caller
  // took the send lock; it is released here either way.
  int lead_with(const char* line, Deadline deadline, bool locked);
  // The request connection's receives and waits also watch what `watch` names, until
  // ready() ends them or the connection is given a new descriptor. By the thread that
  // serves the client, before receiving.
  void watch_while_receiving(const ReceiveWatch& watch) {
    watch_ = watch;
    watching_ = true;
  }
  // Waits up to timeout_ms for bytes on an owned connection, counted as a receive, and
  // takes what is there without blocking: the bytes; 0 at its end; -1 when nothing came
  // in time, it failed or it is closed.
  ssize_t read_now(char* buffer, std::size_t length, int timeout_ms);
  // A closed owned connection takes a new descriptor (a resumed client's), as if it had
  // just been accepted: the endpoint copy stays, its client_fd changes; one that keeps
  // is written to from its lead_with on. Only by the thread that serves the client, with
  // no receive under way.
  void reopen(int fd);

 private:
  void close_locked();
  void fail_locked();
  void give_up_locked();
  void one_reader() const;
  int drain_locked(Deadline deadline);
  int drain_some_locked();
  bool writable_locked() const { return endpoint_->client_fd >= 0 && !closed_; }
  int wait_watched(int timeout_ms);
  void reader_left();
  int reader_enters();
  void reader_leaves();
  // A send's deadline, read off the clock when first asked for.
  class SendDeadline {
   public:
    explicit SendDeadline(Deadline deadline) : deadline_(deadline), known_(true) {}
    explicit SendDeadline(int ms) : ms_(ms) {}
    Deadline get() {
      if (!known_) {
        deadline_ = Deadline::after_ms(ms_);
        known_ = true;
      }
      return deadline_;
    }

   private:
    Deadline deadline_{Deadline::Clock::time_point{}};
    int ms_ = 0;
    bool known_ = false;
  };
  int send_within(const char* text, std::size_t length, SendDeadline& deadline);
  bool hold_locked(const char* text, std::size_t length);
  int let_go_locked(SendDeadline& deadline);

  Role role_;
  bool owned_;
  ServerSocket* endpoint_ = nullptr;
  // Guards endpoint_->client_fd, every send and readers_.
  SendLock lock_;
  std::condition_variable_any reader_done_;
  int readers_ = 0;
  bool close_waits_ = false;  // a close waits for the readers: the last one wakes it
  // Replies held on an owned request connection, under the lock.
  bool holding_ = false;
  char* held_ = nullptr;
  std::size_t held_size_ = 0;
  std::size_t held_capacity_ = 0;
  std::atomic<bool> closed_{false};
  // A sender that gave up waiting for the lock asks its holder to close the connection.
  std::atomic<bool> close_asked_{false};
  // A session client's: what it keeps, and the bytes of the first message owed that
  // are out already (under the lock).
  HeldNotifications* kept_ = nullptr;
  std::size_t partial_ = 0;
  ReceiveWatch watch_;
  bool watching_ = false;  // the serving thread's: set by reopen and watch_while_receiving
};

// The stream's time left until the send deadline (get_send_deadline_ms from now).
Deadline send_deadline();

// A copy of the listener's endpoint record (its slots and address), malloc'ed, whose
// connection is fd: what an owned connection of an accepted client takes. Null when
// memory runs out (fd stays the caller's). Released with std::free.
ServerSocket* connection_endpoint(const ServerSocket* listener, int fd);

// Accepts one connection from a non-blocking listener without waiting; the connection
// is close-on-exec and blocking (its receives wait), *peer its address. The descriptor; -1 with errno set (EAGAIN when none is
// pending; EINTR and ECONNABORTED are retried). No line: the acceptor reports.
int accept_connection(int listener, sockaddr_in* peer);
// A failed accept on the endpoint's line: serrno 3, server_tcp line 52 with err.
void report_accept_failure(int err);
// Tunes an accepted connection: TCP_NODELAY, keepalive probes after idle_ms without
// traffic, and the connection dropped once data or probes stay unacknowledged for
// timeout_ms. Options the socket does not have (not TCP) are left alone; nothing is
// reported.
void tune_accepted(int fd, int idle_ms, int timeout_ms);

// Inline: a reply's send is mostly the call that makes it.
inline int Connection::send(const char* text, std::size_t length) {
  SendDeadline within(get_send_deadline_ms());
  return send_within(text, length, within);
}

}  // namespace qf

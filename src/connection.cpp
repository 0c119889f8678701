// connection: one stream connection of a client. An owned connection's descriptor is
// read and changed under its send lock; a receive does not hold the lock while it
// waits, it counts itself instead, and a close waits for the count to be back to zero,
// so a descriptor is never closed, nor its number reused, under a thread that holds it.
#include "internal/connection.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/endpoint_core.h"
#include "internal/seams.h"
#include "server_settings.h"
#include "internal/server_tcp_lines.h"
#include "internal/thread_rules.h"

namespace qf {

namespace {

void send_failed(int err) {
  endpoint_fail(SERR_SEND, tcp_lines::kModule, tcp_lines::kSend, err);
}

// Writes length bytes on fd before the deadline, whatever the socket's blocking mode.
// 1 when all went out; 0 with line 78 on failure or when the deadline passes.
template <typename GetDeadline>
int send_until(int fd, const char* text, std::size_t length, GetDeadline deadline) {
  std::size_t done = 0;
  int err = 0;
  // MSG_DONTWAIT: a blocking socket must not hold the sender past its deadline. An empty
  // text still makes one call, so it fails on a connection that does not exist.
  while (done < length || (length == 0 && err == 0)) {
    ssize_t n = ::send(fd, text + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (length == 0) break;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    int left = deadline().left_ms(60'000);
    if (left == 0) {
      err = ETIMEDOUT;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left) < 0 && errno != EINTR) {
      err = errno;
      break;
    }
  }
  if (err != 0) {
    send_failed(err);
    return 0;
  }
  return 1;
}

// poll(2) for input, restarted after a signal with the time that is left.
int poll_readable(int fd, int timeout_ms) {
  Deadline until = Deadline::after_ms(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return 1;
    timeout_ms = until.left_ms();
  }
}

std::size_t session_held_bound() {
  return static_cast<std::size_t>(get_session_held_bytes());
}

// Held replies beyond this go out with the send that brings them there; a buffer grown
// past the usual size is given back once its replies have gone.
constexpr std::size_t kHeldMost = 16 * 1024;
constexpr std::size_t kHeldUsual = 4096;

void set_cork(int fd, bool hold) {
  int on = hold ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

// ---- SendLock ----

// A waiter counts itself before it tries the lock under state_, and unlock frees the
// lock before it reads the count (both sequentially consistent): either the waiter's
// try finds the lock free, or unlock sees the waiter and wakes it through state_.

bool SendLock::try_lock() {
  return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
}

void SendLock::lock() {
  if (try_lock()) return;
  std::unique_lock guard(state_);
  waiters_.fetch_add(1);
  free_.wait(guard, [this] { return !held_.exchange(true); });
  waiters_.fetch_sub(1);
}

bool SendLock::try_lock_until(Deadline::Clock::time_point deadline) {
  if (try_lock()) return true;
  std::unique_lock guard(state_);
  waiters_.fetch_add(1);
  bool got = free_.wait_until(guard, deadline, [this] { return !held_.exchange(true); });
  waiters_.fetch_sub(1);
  return got;
}

void SendLock::unlock() {
  held_.store(false);
  if (waiters_.load() == 0) return;
  { std::lock_guard guard(state_); }  // a waiter between its count and its wait is in it now
  free_.notify_one();
}

// ---- Connection ----

Deadline send_deadline() {
  return Deadline::after_ms(get_send_deadline_ms());
}

Connection::~Connection() {
  std::free(held_);
}

// With the lock held.
void Connection::close_locked() {
  if (endpoint_->client_fd >= 0) server_close_client(endpoint_);
  endpoint_->client_fd = -1;
  closed_ = true;
  holding_ = false;
  held_size_ = 0;
}

// With the lock held: what a failed send leaves of the connection. Held replies are
// lost with it, and the sends after it fail on their own, as they would unheld. One that
// keeps for a session is shut down: its serving thread is woken by it, and closes it.
void Connection::fail_locked() {
  holding_ = false;
  held_size_ = 0;
  if (kept_ != nullptr) {
    if (endpoint_->client_fd >= 0) ::shutdown(endpoint_->client_fd, SHUT_RDWR);
    closed_ = true;
  } else if (role_ == Role::kNotification) {
    close_locked();
  } else if (endpoint_->client_fd >= 0) {
    ::shutdown(endpoint_->client_fd, SHUT_RDWR);
  }
}

// With the lock held: what a sender that gave up waiting for the lock asked for.
void Connection::give_up_locked() {
  if (kept_ != nullptr) {
    fail_locked();
  } else {
    close_locked();
  }
}

// With the lock held, while replies are held: keeps text after them. False when it
// would take them past kHeldMost or there is no memory to keep it: it goes out now.
bool Connection::hold_locked(const char* text, std::size_t length) {
  std::size_t size = held_size_ + length;
  if (size > kHeldMost) return false;
  if (size > held_capacity_) {
    std::size_t capacity = std::max({held_capacity_ * 2, size, std::size_t{1024}});
    auto* grown = static_cast<char*>(seams::resize(held_, capacity));
    if (grown == nullptr) return false;
    held_ = grown;
    held_capacity_ = capacity;
  }
  std::memcpy(held_ + held_size_, text, length);
  held_size_ = size;
  return true;
}

// With the lock held: writes the held replies in one send. 1 sent (or none held); 0
// failed, with line 78 and the connection shut down.
int Connection::let_go_locked(SendDeadline& deadline) {
  if (held_size_ == 0) return 1;
  int sent = send_until(endpoint_->client_fd, held_, held_size_, [&] { return deadline.get(); });
  held_size_ = 0;
  if (held_capacity_ > kHeldUsual) {
    std::free(held_);
    held_ = nullptr;
    held_capacity_ = 0;
  }
  if (!sent) fail_locked();
  return sent;
}

int Connection::send(const char* text, Deadline deadline) {
  SendDeadline within(deadline);
  return send_within(text, std::strlen(text), within);
}

int Connection::send(const char* text) {
  return send(text, std::strlen(text));
}

int Connection::send_within(const char* text, std::size_t length, SendDeadline& deadline) {
  thread_rules::no_registry_lock();
  if (!owned_) return endpoint_->send(endpoint_, text);
  if (closed_) {
    serrno = SERR_SEND;
    return 0;
  }
  std::unique_lock guard(lock_, std::defer_lock);
  if (!guard.try_lock() && !guard.try_lock_until(deadline.get().at())) {
    send_failed(ETIMEDOUT);
    if (role_ == Role::kRequest) {
      // The holder's own reply is under way; this one is lost all the same.
      std::lock_guard wait(lock_);
      fail_locked();
    } else {
      close_asked_ = true;  // its holder closes it when done
      if (lock_.try_lock()) {
        close_locked();
        lock_.unlock();
      }
    }
    return 0;
  }
  if (endpoint_->client_fd < 0) {  // closed by a removal or a failed notification
    serrno = SERR_SEND;
    return 0;
  }
  if (holding_ && hold_locked(text, length)) return 1;
  int sent = let_go_locked(deadline);
  if (sent) sent = send_until(endpoint_->client_fd, text, length, [&] { return deadline.get(); });
  if (!sent) {
    fail_locked();
  } else if (close_asked_ && role_ == Role::kNotification) {
    close_locked();
  }
  return sent;
}

int Connection::send_batch(const std::vector<Connection*>& batch, const char* text,
                           Deadline deadline, void (*failed)(), const HeldMessage& kept) {
  thread_rules::no_registry_lock();
  struct Pending {
    Connection* c;
    std::size_t sent = 0;
    bool locked = false;
    bool done = false;
  };
  // Every allocation comes before the first lock is taken: a lack of memory fails the
  // whole call once, and leaves no lock held.
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  std::vector<Pending*> polled;
  try {
    if (seams::refuse_allocation()) throw std::bad_alloc();
    pending.reserve(batch.size());
    fds.reserve(batch.size());
    polled.reserve(batch.size());
  } catch (const std::bad_alloc&) {
    if (failed != nullptr) failed();
    return 1;
  }
  int failures = 0;
  for (Connection* c : batch) {
    assert(c->owned_ && c->role_ == Role::kNotification);
    pending.push_back(Pending{c});
    // Numbered before any lock is waited for: the batch is in one place of each
    // session's order. One that cannot be kept is done; its client goes after the batch.
    if (c->kept_ != nullptr && c->kept_->keep(kept, session_held_bound(), c->closed()) !=
                                   HeldNotifications::Kept::kKept)
      pending.back().done = true;
  }
  const std::size_t length = std::strlen(text);
  // With the lock held: writes what the socket takes now. 1 all sent, 0 failed (line
  // written, connection closed), -1 would block.
  auto push_some = [&](Pending& p) {
    if (p.c->kept_ != nullptr) return p.c->drain_some_locked();
    while (p.sent < length) {
      ssize_t n = ::send(p.c->endpoint_->client_fd, text + p.sent, length - p.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        p.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      send_failed(errno);
      p.c->close_locked();
      return 0;
    }
    return 1;
  };
  auto finish = [&](Pending& p, int result) {
    if (result < 0) return;  // would block: stays pending
    // Only under its lock: a connection whose lock another sender holds is closed by
    // that sender, when it sees close_asked.
    if (p.locked && p.c->close_asked_) p.c->give_up_locked();
    if (p.locked) p.c->lock_.unlock();
    p.locked = false;
    p.done = true;
    // What a session client missed stays kept for it: not a failure.
    if (result == 0 && p.c->kept_ == nullptr) {
      ++failures;
      if (failed != nullptr) failed();
    }
  };
  // Locks it when free; then writes what goes out now.
  auto step = [&](Pending& p) {
    if (!p.locked) {
      if (!p.c->lock_.try_lock()) return;
      p.locked = true;
      if (!p.c->writable_locked()) {  // closed meanwhile: skipped (a session client's is kept)
        p.c->lock_.unlock();
        p.locked = false;
        p.done = true;
        return;
      }
    }
    finish(p, push_some(p));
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
      fds.push_back({p.c->endpoint_->client_fd, POLLOUT, 0});
      polled.push_back(&p);
    }
    if (fds.empty() && !lock_waits) break;
    int left = deadline.left_ms();
    if (left == 0) break;
    // A lock held elsewhere is tried again every few milliseconds.
    ::poll(fds.data(), fds.size(), lock_waits ? std::min(left, 2) : left);
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents != 0) step(*polled[k]);
    for (Pending& p : pending)
      if (!p.done && !p.locked) step(p);
  }
  // The deadline has passed for whatever is left.
  for (Pending& p : pending) {
    if (p.done) continue;
    send_failed(ETIMEDOUT);
    if (p.locked) {
      p.c->give_up_locked();
    } else {
      p.c->close_asked_ = true;  // its holder closes it
    }
    finish(p, 0);
  }
  return failures;
}

// ---- Session clients ----

// Under the lock: every kept notification not yet written, in order, within the
// deadline. 1 when none is left; 0 when a write failed (the connection is shut down).
int Connection::drain_locked(Deadline deadline) {
  std::uint64_t number = 0;
  while (HeldMessage message = kept_->next_unwritten(&number)) {
    if (!writable_locked()) return 1;  // kept for the next connection
    if (!send_until(endpoint_->client_fd, message->data() + partial_, message->size() - partial_,
                    [&] { return deadline; })) {
      fail_locked();
      return 0;
    }
    partial_ = 0;
    kept_->written(number);
  }
  return 1;
}

// The same without waiting: 1 none left, 0 failed, -1 would block (what went out of the
// first message owed is remembered).
int Connection::drain_some_locked() {
  std::uint64_t number = 0;
  while (HeldMessage message = kept_->next_unwritten(&number)) {
    if (!writable_locked()) return 1;
    while (partial_ < message->size()) {
      ssize_t n = ::send(endpoint_->client_fd, message->data() + partial_, message->size() - partial_,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        partial_ += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
      send_failed(errno);
      fail_locked();
      return 0;
    }
    partial_ = 0;
    kept_->written(number);
  }
  return 1;
}

int Connection::send_kept(const HeldMessage& message, Deadline deadline) {
  thread_rules::no_registry_lock();
  if (kept_->keep(message, session_held_bound(), closed()) != HeldNotifications::Kept::kKept)
    return 0;
  std::unique_lock guard(lock_, std::defer_lock);
  if (!guard.try_lock_until(deadline.at())) {
    // Its holder writes what is owed, this one included, or misses its own deadline.
    if (!closed()) send_failed(ETIMEDOUT);
    close_asked_ = true;
    return 1;
  }
  drain_locked(deadline);
  if (close_asked_) give_up_locked();
  return 1;
}

int Connection::lead_with(const char* line, Deadline deadline, bool locked) {
  thread_rules::no_registry_lock();
  std::unique_lock guard(lock_, std::defer_lock);
  if (locked) {
    guard = std::unique_lock(lock_, std::adopt_lock);
  } else if (!guard.try_lock_until(deadline.at())) {
    return 0;
  }
  if (endpoint_->client_fd < 0) return 0;
  closed_ = false;
  partial_ = 0;
  if (!send_until(endpoint_->client_fd, line, std::strlen(line), [&] { return deadline; })) {
    fail_locked();
    return 0;
  }
  return kept_ != nullptr ? drain_locked(deadline) : 1;
}

ssize_t Connection::read_now(char* buffer, std::size_t length, int timeout_ms) {
  if (!owned_) return -1;
  int fd = reader_enters();
  if (fd < 0) return -1;
  ssize_t got = -1;
  if (poll_readable(fd, timeout_ms) == 1) got = ::recv(fd, buffer, length, MSG_DONTWAIT);
  reader_leaves();
  return got;
}

void Connection::reopen(int fd) {
  std::lock_guard guard(lock_);
  endpoint_->client_fd = fd;
  closed_ = kept_ != nullptr;
  close_asked_ = false;
  partial_ = 0;
  watching_ = watch_.ready != nullptr;
}

// Waits for the request connection or what the watch names, counted as a receive on
// both connections; handles what the watch names. 1 the request connection is ready,
// 0 timed out, -1 closed.
int Connection::wait_watched(int timeout_ms) {
  Deadline until = Deadline::after_ms(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int fd = reader_enters();
    if (fd < 0) {
      serrno = SERR_RECEIVE;
      return -1;
    }
    Connection* other = watch_.notification;
    int notification_fd = other->reader_enters();
    pollfd fds[3] = {{fd, POLLIN, 0},
                     {notification_fd, POLLIN | POLLRDHUP, 0},
                     {watch_.wake_fd, POLLIN, 0}};
    int left = timeout_ms < 0 ? -1 : until.left_ms();
    int n = ::poll(fds, 3, left);
    ReceiveWatch::Action action = ReceiveWatch::Action::kGoOn;
    if (n > 0 && (fds[1].revents != 0 || fds[2].revents != 0)) {
      action = watch_.ready(watch_.context, fds[1].revents != 0 ? notification_fd : -1,
                            fds[2].revents != 0);
      if (action != ReceiveWatch::Action::kGoOn) {
        ::shutdown(fd, action == ReceiveWatch::Action::kEndRead ? SHUT_RD : SHUT_RDWR);
        watching_ = false;
      }
    }
    if (notification_fd >= 0) other->reader_leaves();
    reader_leaves();
    if (n < 0 && errno != EINTR) return 1;  // the receive reports
    if (n > 0 && (fds[0].revents != 0 || !watching_)) return 1;
    if (n == 0 && timeout_ms >= 0) return 0;
    if (timeout_ms >= 0 && until.passed()) return 0;
  }
}

// Under the lock: a request connection is read by the one thread that serves it.
void Connection::one_reader() const {
  assert((role_ != Role::kRequest || readers_ == 0) && "two readers on one request connection");
}

// Under the lock: a receive or a wait is over; a close waiting for it is told.
void Connection::reader_left() {
  --readers_;
  if (close_waits_) reader_done_.notify_all();
}

// A receive or a wait begins on an owned connection, counted so that a close waits for
// it: the descriptor it may use until reader_leaves(), or -1 when the connection is
// closed (nothing counted).
int Connection::reader_enters() {
  std::lock_guard guard(lock_);
  if (endpoint_->client_fd < 0) return -1;
  one_reader();
  ++readers_;
  return endpoint_->client_fd;
}

void Connection::reader_leaves() {
  std::lock_guard guard(lock_);
  reader_left();
}

ssize_t Connection::receive(char* buffer, std::size_t length) {
  if (!owned_) return endpoint_->receive(endpoint_, buffer, length);
  if (watching_ && wait_watched(-1) < 0) {
    std::memset(buffer, 0, length);
    return -1;
  }
  ServerSocket endpoint;  // a copy, so the wait needs no lock on the connection
  {
    std::lock_guard guard(lock_);
    if (endpoint_->client_fd < 0) {  // closed
      std::memset(buffer, 0, length);
      serrno = SERR_RECEIVE;
      return -1;
    }
    endpoint = *endpoint_;
    one_reader();
    ++readers_;
  }
  ssize_t got = endpoint.receive(&endpoint, buffer, length);
  std::lock_guard guard(lock_);
  reader_left();
  return got;
}

ssize_t Connection::receive_bytes(char* buffer, std::size_t length) {
  if (!owned_ || endpoint_->receive != server_receive_tcp) return receive(buffer, length);
  if (watching_ && wait_watched(-1) < 0) return -1;  // closed meanwhile (serrno 4)
  int fd = reader_enters();
  if (fd < 0) {  // closed
    std::memset(buffer, 0, length);
    serrno = SERR_RECEIVE;
    return -1;
  }
  ssize_t got;
  for (;;) {  // server_receive_tcp's read, less the zeroing
    got = ::read(fd, buffer, length);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 0) endpoint_fail(SERR_RECEIVE, tcp_lines::kModule, tcp_lines::kReceive, errno);
  reader_leaves();
  return got;
}

int Connection::wait_readable(int timeout_ms) {
  if (!owned_) return poll_readable(endpoint_->client_fd, timeout_ms);
  if (watching_) return wait_watched(timeout_ms);
  // Counted like a receive: a close shuts the connection down, which ends the poll, and
  // closes it only once the count is back to zero.
  int fd = reader_enters();
  if (fd < 0) {
    serrno = SERR_RECEIVE;
    return -1;
  }
  int ready = poll_readable(fd, timeout_ms);
  reader_leaves();
  return ready;
}

void Connection::hold_replies(bool hold) {
  if (!owned_) {
    set_cork(endpoint_->client_fd, hold);
    return;
  }
  if (role_ != Role::kRequest) return;
  SendDeadline deadline(get_send_deadline_ms());
  std::unique_lock guard(lock_, std::defer_lock);
  if (!guard.try_lock() && !guard.try_lock_until(deadline.get().at())) {
    if (hold) return;  // the replies go out one by one
    // As for a reply that cannot have the lock in time: the held ones are lost.
    send_failed(ETIMEDOUT);
    guard.lock();
    fail_locked();
    return;
  }
  if (endpoint_->client_fd < 0) return;
  if (hold) {
    holding_ = true;
    return;
  }
  holding_ = false;
  let_go_locked(deadline);
}

void Connection::close() {
  if (!owned_ || endpoint_ == nullptr) return;
  // Only the closer closes a request connection (a failed send only shuts it down), so
  // its number is still ours here. A notification connection has no receive to wake,
  // and a sender that holds its lock is bounded by its deadline.
  // A session client's notification connection is also waited on by its serving thread.
  if ((role_ == Role::kRequest || kept_ != nullptr) && endpoint_->client_fd >= 0)
    ::shutdown(endpoint_->client_fd, SHUT_RDWR);
  std::unique_lock guard(lock_);
  close_waits_ = true;
  reader_done_.wait(guard, [this] { return readers_ == 0; });
  close_waits_ = false;
  close_locked();
}

// ---- Accepted connections ----

ServerSocket* connection_endpoint(const ServerSocket* listener, int fd) {
  ServerSocket* copy = server_clone(listener);
  if (copy != nullptr) copy->client_fd = fd;
  return copy;
}

int accept_connection(int listener, sockaddr_in* peer) {
  for (;;) {
    socklen_t length = sizeof *peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR && errno != ECONNABORTED) return -1;
  }
}

void report_accept_failure(int err) {
  endpoint_fail(SERR_ACCEPT, tcp_lines::kModule, tcp_lines::kAccept, err);
}

// Keepalive probes are spaced so that an idle connection whose peer has vanished is
// dropped within timeout_ms too, as TCP_USER_TIMEOUT does for one with data in flight.
// With a user timeout set, the kernel drops an idle connection at the first keepalive
// timer that fires once timeout_ms have passed without a reply. Each timer is re-armed
// from when the last one fired, and the kernel's timer wheel lets a timer of some
// seconds fire late by up to an eighth of it: short probe intervals keep that drift to
// a fraction of a second (30 s, then 10 s apart, drifted by 2 s).
void tune_accepted(int fd, int idle_ms, int timeout_ms) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = std::max(1, idle_ms / 1000);
  int probing = std::max(1, timeout_ms / 1000 - idle);  // seconds left for the probes
  int count = probing >= 3 ? 3 : 1;
  int interval = std::max(1, probing / count);
  unsigned user_timeout = static_cast<unsigned>(timeout_ms);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace qf

// session: what a session client has beyond its connections: the secret that lets it
// come back (docs/protocol.md, "Sessions"), and the notifications written to it, numbered
// from its first SESSION line and kept so that a resume can replay those it missed.
//
// Internal to the server front: the registry keeps one per session client, and its
// notification connection (connection.h) numbers, keeps and writes through it.
// Threads: any thread; a HeldNotifications guards itself with a lock that is held for
// no longer than a few pointer moves, and is taken under the connection's send lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qf {

// The token's length in lowercase hexadecimal digits: 128 bits.
inline constexpr std::size_t kSessionTokenDigits = 32;

// Fills out with kSessionTokenDigits lowercase hexadecimal digits and a NUL, from the
// system's random source; false when it cannot be read (out is then all NUL).
bool make_session_token(char* out);
// Whether a and b, both kSessionTokenDigits long, are the same, in a time that does not
// depend on where they differ.
bool same_session_token(const char* a, const char* b);
// Overwrites size bytes that held a secret, so that it does not stay in memory.
void wipe_secret(void* at, std::size_t size);
// Overwrites a token (kSessionTokenDigits) once its client has gone.
inline void forget_session_token(char* token) {
  wipe_secret(token, kSessionTokenDigits);
}

// One notification's bytes, shared by every session that keeps it: a notify_all to many
// session clients keeps one copy.
using HeldMessage = std::shared_ptr<const std::string>;

// The notifications of one session client. Each is numbered when it is kept (1, 2, ...),
// and those of one connection are written in their numbers' order.
class HeldNotifications {
 public:
  enum class Kept { kKept, kOverBound };
  // Numbers message as the next notification and keeps it. While the client is live
  // (suspended false), the oldest already written are dropped to stay within bound
  // bytes, and a message larger than the bound is still kept when nothing else waits to
  // be written. kOverBound, the message dropped, when what would be kept passes the
  // bound with nothing left that may go (suspended, or too much not written yet): the
  // client is then to be removed. No memory to keep it: kOverBound as well.
  Kept keep(const HeldMessage& message, std::size_t bound, bool suspended);
  // The next message numbered but not yet written on the current connection, with its
  // number; null when every kept message is written. Called under the connection's
  // send lock, by its writer, which calls written() once all of it went out.
  HeldMessage next_unwritten(std::uint64_t* number);
  void written(std::uint64_t number);
  // For a resume whose client received `received` whole notifications: when every later
  // one is kept (none dropped, and no more received than were numbered), the next
  // next_unwritten() gives the first of them, and true.
  bool rewind_if_kept(std::uint64_t received);
  // Once a keep has passed the bound, for good.
  bool over_bound();
  // Drops everything kept (the client has gone).
  void clear();

 private:
  std::mutex lock_;
  std::deque<HeldMessage> kept_;  // numbered first_ .. first_ + size - 1
  std::uint64_t first_ = 1;
  std::uint64_t count_ = 0;    // numbered so far
  std::uint64_t written_ = 0;  // numbers up to this are written on the current connection
  std::size_t bytes_ = 0;
  bool over_ = false;
};

}  // namespace qf

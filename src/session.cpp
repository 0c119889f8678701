// session: tokens from the system's random source, compared in constant time; the
// numbered notifications a session client is owed.
#include "internal/session.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "internal/seams.h"

namespace qf {

bool make_session_token(char* out) {
  unsigned char bytes[kSessionTokenDigits / 2];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::memset(out, 0, kSessionTokenDigits + 1);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  out[kSessionTokenDigits] = '\0';
  wipe_secret(bytes, sizeof bytes);
  return true;
}

bool same_session_token(const char* a, const char* b) {
  unsigned char differ = 0;
  for (std::size_t i = 0; i < kSessionTokenDigits; ++i)
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

void wipe_secret(void* at, std::size_t size) {
  // A volatile write is not optimised away as a store to memory about to die would be.
  volatile auto* byte = static_cast<volatile unsigned char*>(at);
  for (std::size_t i = 0; i < size; ++i) byte[i] = 0;
}

HeldNotifications::Kept HeldNotifications::keep(const HeldMessage& message, std::size_t bound,
                                                bool suspended) {
  std::lock_guard guard(lock_);
  if (over_) return Kept::kOverBound;
  std::size_t size = message->size();
  if (!suspended) {
    while (!kept_.empty() && first_ <= written_ && bytes_ + size > bound) {
      bytes_ -= kept_.front()->size();
      kept_.pop_front();
      ++first_;
    }
  }
  // A live client is still sent a message larger than the bound when nothing else waits
  // to be written: it is kept until the next one, and cannot be replayed after that.
  bool alone = !suspended && written_ == count_ && kept_.empty();
  if ((bytes_ + size > bound && !alone) || seams::refuse_allocation()) {
    over_ = true;
    return Kept::kOverBound;
  }
  try {
    kept_.push_back(message);
  } catch (const std::bad_alloc&) {
    over_ = true;
    return Kept::kOverBound;
  }
  bytes_ += size;
  ++count_;
  return Kept::kKept;
}

HeldMessage HeldNotifications::next_unwritten(std::uint64_t* number) {
  std::lock_guard guard(lock_);
  if (written_ >= count_ || written_ + 1 < first_) return nullptr;
  *number = written_ + 1;
  return kept_[static_cast<std::size_t>(written_ + 1 - first_)];
}

void HeldNotifications::written(std::uint64_t number) {
  std::lock_guard guard(lock_);
  if (number > written_) written_ = number;
}

bool HeldNotifications::rewind_if_kept(std::uint64_t received) {
  std::lock_guard guard(lock_);
  if (received > count_ || received + 1 < first_) return false;
  written_ = received;
  return true;
}

bool HeldNotifications::over_bound() {
  std::lock_guard guard(lock_);
  return over_;
}

void HeldNotifications::clear() {
  std::lock_guard guard(lock_);
  kept_.clear();
  bytes_ = 0;
}

}  // namespace qf

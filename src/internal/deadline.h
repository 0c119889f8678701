// deadline: the one time type of every bounded wait: a point on the monotonic clock,
// and the poll(2) timeout left until it. The time left is rounded up, so a wait never
// ends before its deadline; it is 0 once the deadline has passed. Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace qf {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(Clock::time_point at) : at_(at) {}
  // timeout_ms from now.
  static Deadline after_ms(long long timeout_ms) {
    return Deadline(Clock::now() + std::chrono::milliseconds(timeout_ms));
  }

  Clock::time_point at() const { return at_; }
  // Milliseconds left, rounded up, never more than cap; 0 once it has passed.
  int left_ms(int cap = INT_MAX) const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, cap));
  }
  bool passed() const { return left_ms() == 0; }

 private:
  Clock::time_point at_;
};

}  // namespace qf

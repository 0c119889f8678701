// The server front's settings: defaults, ranges, and that a refused value changes nothing.
#include <gtest/gtest.h>

#include "protocol.h"
#include "server_settings.h"

namespace {

// Checks one table of settings the same way: each row pairs a setter and a getter with the default
// and the inclusive range they should keep. The single test resets everything, tries each setting
// just past both ends and then on both ends, resets again and rereads the defaults. Setters answer
// 1 for a value taken and 0 for one refused.
struct SettingCase {
  const char* name;
  int (*set)(int);
  int (*read)();
  int fallback, low, high;
};

const SettingCase kSettings[] = {
    {"request silence", qf::set_request_silence_ms, qf::get_request_silence_ms, 1000, 1, 3'600'000},
    {"request deadline", qf::set_request_deadline_ms, qf::get_request_deadline_ms, 10'000, 1,
     3'600'000},
    {"request size", qf::set_request_max_bytes, qf::get_request_max_bytes, qf::QF_REQUEST_SIZE, 16,
     16 << 20},
    {"pair window", qf::set_pair_window_ms, qf::get_pair_window_ms, 100, 0, 60'000},
    {"pair timeout", qf::set_pair_timeout_ms, qf::get_pair_timeout_ms, 5000, 1, 3'600'000},
    {"waiting per address", qf::set_pair_waiting_per_address, qf::get_pair_waiting_per_address,
     64, 1, 1'000'000},
    {"waiting in all", qf::set_pair_waiting_total, qf::get_pair_waiting_total, 1024, 1,
     1'000'000},
    {"live clients", qf::set_max_clients, qf::get_max_clients, 10'000, 1, 1'000'000},
    {"send deadline", qf::set_send_deadline_ms, qf::get_send_deadline_ms, 2000, 1, 3'600'000},
    {"keepalive idle", qf::set_keepalive_idle_ms, qf::get_keepalive_idle_ms, 10'000, 1000,
     3'600'000},
    {"peer timeout", qf::set_peer_timeout_ms, qf::get_peer_timeout_ms, 20'000, 1000, 3'600'000},
    {"session grace", qf::set_session_grace_ms, qf::get_session_grace_ms, 30'000, 0, 3'600'000},
    {"session held bytes", qf::set_session_held_bytes, qf::get_session_held_bytes, 65'536, 0,
     16 << 20},
    {"parked threads", qf::set_parked_threads, qf::get_parked_threads, 64, 0, 100'000},
    {"parked thread idle", qf::set_parked_thread_idle_ms, qf::get_parked_thread_idle_ms, 30'000, 1,
     3'600'000},
};

TEST(ServerSettings, DefaultsRangesAndReset) {
  qf::reset_server_settings();
  for (const SettingCase& s : kSettings) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.read(), s.fallback);
    // The refusals come first, while the setting still holds its default, so the read below shows
    // that neither one got through. For the pair window the two tries are -1 and 60001.
    EXPECT_EQ(s.set(s.low - 1), 0);
    EXPECT_EQ(s.set(s.high + 1), 0);
    EXPECT_EQ(s.read(), s.fallback) << "a refused value must change nothing";
    EXPECT_EQ(s.set(s.low), 1);
    EXPECT_EQ(s.read(), s.low);
    EXPECT_EQ(s.set(s.high), 1);
    EXPECT_EQ(s.read(), s.high);
  }
  // By now each setting stands at its upper bound, so this reset has real work to do, and later
  // tests in the process do not inherit those bounds.
  qf::reset_server_settings();
  for (const SettingCase& s : kSettings) EXPECT_EQ(s.read(), s.fallback) << s.name;
}

}  // namespace

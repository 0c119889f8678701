// server_settings: one table of the server front's settings, with their defaults and
// ranges, and atomics for the values, so that any thread may set or read them.
#include "server_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstddef>

#include "protocol.h"

namespace qf {

namespace {

// Both bounds are inclusive. The value is atomic by itself, while the other three fields are only
// read after start-up.
struct Setting {
  int fallback;  // the default
  int low;
  int high;
  std::atomic<int> value;
};

// Each enumerator is the index of its row in the table, so the two must keep the same order. A row
// out of place would give a setting another one's default and range without any compile error.
enum Name : std::size_t {
  kRequestSilence,
  kRequestDeadline,
  kRequestMax,
  kPairWindow,
  kPairTimeout,
  kPairPerAddress,
  kPairTotal,
  kMaxClients,
  kSendDeadline,
  kKeepaliveIdle,
  kPeerTimeout,
  kSessionGrace,
  kSessionHeld,
  kParkedThreads,
  kParkedIdle,
  // Not a setting: it sizes the table, so it has to stay last.
  kSettingCount
};

// One hour in milliseconds, the upper bound of most durations below.
constexpr int kHour = 3'600'000;

// Columns are default, lowest, highest and starting value. The default appears twice because the
// value must be right before any reset has run; change both together. Rows with a low of 0 accept
// zero as a setting, the others refuse it.
Setting table[kSettingCount] = {
    {1000, 1, kHour, {1000}},                                    // request silence, ms
    {10'000, 1, kHour, {10'000}},                                // request deadline, ms
    {QF_REQUEST_SIZE, 16, 16 * 1024 * 1024, {QF_REQUEST_SIZE}},  // request size, bytes
    {100, 0, 60'000, {100}},                                     // pairing window, ms
    {5000, 1, kHour, {5000}},                                    // pairing timeout, ms
    {64, 1, 1'000'000, {64}},                                    // waiting per address
    {1024, 1, 1'000'000, {1024}},                                // waiting in all
    {10'000, 1, 1'000'000, {10'000}},                            // live clients
    {2000, 1, kHour, {2000}},                                    // send deadline, ms
    {10'000, 1000, kHour, {10'000}},                             // keepalive idle, ms
    {20'000, 1000, kHour, {20'000}},                             // peer timeout, ms
    {30'000, 0, kHour, {30'000}},                                // session grace, ms
    {65'536, 0, 16 * 1024 * 1024, {65'536}},                     // session held bytes
    {64, 0, 100'000, {64}},                                      // parked client threads
    {30'000, 1, kHour, {30'000}},                                // parked thread idle, ms
};

// Out-of-range values are refused, not clamped, and the old value stays. For keepalive idle, 999
// returns 0 and changes nothing, while 1000 is stored and returns 1. Each setting is checked
// against its own row alone, never against another setting.
int set(Name name, int value) {
  Setting& s = table[name];
  if (value < s.low || value > s.high) return 0;
  // Relaxed order is enough because a setting is a lone number that publishes no other data.
  s.value.store(value, std::memory_order_relaxed);
  return 1;
}

int read(Name name) {
  return table[name].value.load(std::memory_order_relaxed);
}

// In network byte order; INADDR_ANY (every address) is 0 either way.
std::atomic<std::uint32_t> bind_address{htonl(INADDR_ANY)};

}  // namespace

// Settings are restored one by one, so a concurrent reader can see some already at their defaults
// and others not yet.
void reset_server_settings() {
  for (Setting& s : table) s.value.store(s.fallback, std::memory_order_relaxed);
  bind_address.store(htonl(INADDR_ANY), std::memory_order_relaxed);
}

int set_bind_address(const char* address) {
  in_addr ip{};
  if (address == nullptr || ::inet_pton(AF_INET, address, &ip) != 1) return 0;
  // inet_pton already yields network byte order, so no htonl is needed here.
  bind_address.store(ip.s_addr, std::memory_order_relaxed);
  return 1;
}

void get_bind_address(char* out) {
  in_addr ip{};
  ip.s_addr = bind_address.load(std::memory_order_relaxed);
  if (::inet_ntop(AF_INET, &ip, out, INET_ADDRSTRLEN) == nullptr) out[0] = '\0';
}

// The setters from here on return 1 when the value was stored and 0 when it was outside its row's
// range.
int set_request_silence_ms(int v) { return set(kRequestSilence, v); }
int get_request_silence_ms() { return read(kRequestSilence); }
int set_request_deadline_ms(int v) { return set(kRequestDeadline, v); }
int get_request_deadline_ms() { return read(kRequestDeadline); }
int set_request_max_bytes(int v) { return set(kRequestMax, v); }
int get_request_max_bytes() { return read(kRequestMax); }
int set_pair_window_ms(int v) { return set(kPairWindow, v); }
int get_pair_window_ms() { return read(kPairWindow); }
int set_pair_timeout_ms(int v) { return set(kPairTimeout, v); }
int get_pair_timeout_ms() { return read(kPairTimeout); }
int set_pair_waiting_per_address(int v) { return set(kPairPerAddress, v); }
int get_pair_waiting_per_address() { return read(kPairPerAddress); }
int set_pair_waiting_total(int v) { return set(kPairTotal, v); }
int get_pair_waiting_total() { return read(kPairTotal); }
int set_max_clients(int v) { return set(kMaxClients, v); }
int get_max_clients() { return read(kMaxClients); }
int set_send_deadline_ms(int v) { return set(kSendDeadline, v); }
int get_send_deadline_ms() { return read(kSendDeadline); }
int set_keepalive_idle_ms(int v) { return set(kKeepaliveIdle, v); }
int get_keepalive_idle_ms() { return read(kKeepaliveIdle); }
int set_peer_timeout_ms(int v) { return set(kPeerTimeout, v); }
int get_peer_timeout_ms() { return read(kPeerTimeout); }
int set_session_grace_ms(int v) { return set(kSessionGrace, v); }
int get_session_grace_ms() { return read(kSessionGrace); }
int set_session_held_bytes(int v) { return set(kSessionHeld, v); }
int get_session_held_bytes() { return read(kSessionHeld); }
int set_parked_threads(int v) { return set(kParkedThreads, v); }
int get_parked_threads() { return read(kParkedThreads); }
int set_parked_thread_idle_ms(int v) { return set(kParkedIdle, v); }
int get_parked_thread_idle_ms() { return read(kParkedIdle); }

}  // namespace qf

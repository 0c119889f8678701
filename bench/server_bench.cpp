// server_bench: load generator for the server front, all on loopback, in one run.
//
// 1. Request/reply round trips per second with p50/p99 latency for 1, 16, 64, 256, 1024
//    and 4000 concurrent clients POSTing to an echo-style handler (reads one member, replies
//    with a small object), beside a baseline server written here: a thread per
//    connection, one read of up to 2048 bytes and one write of a reply of the same
//    size, no JSON, no registry. Prints the ratio toolkit / baseline.
// 2. Pipelined requests: one connection writes N requests at once and reads the N
//    replies, for N = 1, 16 and 64, beside a baseline server that cuts the same bytes by
//    its own delimiting (each request ends at its '}') and writes each reply as it finds
//    its request, as the toolkit's handler does, and a batching peer that answers all
//    that one read brought in one write. The client is pinned to one core and the
//    thread serving it to another.
// 3. notify_all to 250, 500 and 1000 registered clients, time per call, beside a plain
//    loop that writes the same bytes to the same sockets. Prints the ratio.
//
// Each section prints its own table; at the end a summary on standard output gives every
// case with the toolkit's figure and the peer's, with the ratio peer time / toolkit time
// (above 1 = toolkit faster), and apart from them the figures held against a target or
// a setting, with no ratio. A new case adds its rows with add_row or add_held_row. Every
// ratio of every table reads that one way. The diagnostic lines that the cases provoke
// (clients they drop on purpose) go to a file, counted in one line at the end.
//
// Usage: server_bench [--help] [seconds per run, default 1] [section ...]
//   sections: round_trips, pipelined, notify_all, pairing, accept_rate, departures,
//   slow_peers, nodelay (default: all of them); the last five are described further
//   down (4 to 8)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "internal/acceptor.h"
#include "internal/client_threads.h"
#include "internal/registry.h"
#include "server_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Loopback helpers ----

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port p with p and p + 1 free.
int free_port_pair() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int p = ntohs(a.sin_port);
    if (p < 65535 && port_free(p + 1)) return p;
  }
  return -1;
}

int connect_to(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one reply: up to and including its line feed.
bool read_reply(int fd, char* buffer, size_t size) {
  size_t have = 0;
  while (have < size) {
    ssize_t r = ::read(fd, buffer + have, size - have);
    if (r <= 0) return false;
    have += static_cast<size_t>(r);
    if (std::memchr(buffer, '\n', have) != nullptr) return true;
  }
  return false;
}

void raise_descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// ---- Pinning ----

// The pipelined section pins its one client to one core and whatever serves it, the
// toolkit's client thread or a peer's connection thread, to another, so that each side
// runs where it ran the time before and the two do not share a core. The round trips
// split the cores in two the same way, clients on one half and serving threads on the
// other: left to the scheduler, a serving thread and its client end up sharing a core
// in one run and apart in the next, which moves either side's figure by a third. A
// serving thread pins itself when it next serves.
cpu_set_t all_cpus;
std::mutex serving_lock;
cpu_set_t serving_cpus;  // serving_lock
std::atomic<int> serving_generation{0};  // changed with serving_cpus

void pin_to_set(const cpu_set_t& set) {
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// -1: anywhere.
void pin_to(int cpu) {
  cpu_set_t set;
  if (cpu < 0) {
    set = all_cpus;
  } else {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  pin_to_set(set);
}

void pin_serving_threads(const cpu_set_t& set) {
  std::lock_guard guard(serving_lock);
  serving_cpus = set;
  serving_generation.fetch_add(1, std::memory_order_release);
}

void pin_serving_thread() {
  thread_local int pinned = 0;  // generation 0: never pinned, as the process starts
  int generation = serving_generation.load(std::memory_order_acquire);
  if (generation == pinned) return;
  cpu_set_t set;
  {
    std::lock_guard guard(serving_lock);
    set = serving_cpus;
  }
  pin_to_set(set);
  pinned = generation;
}

// The cores this process may use, split in two halves (false: fewer than two).
bool split_cpus(cpu_set_t* clients, cpu_set_t* servers) {
  CPU_ZERO(clients);
  CPU_ZERO(servers);
  int count = CPU_COUNT(&all_cpus), seen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all_cpus)) CPU_SET(cpu, seen++ < count / 2 ? clients : servers);
  return count >= 2;
}

// The last two cores this process may use: the client's and the server's.
bool pick_two_cpus(int* client, int* server) {
  int found[2] = {-1, -1};
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found[1] < 0; --cpu)
    if (CPU_ISSET(cpu, &all_cpus)) (found[0] < 0 ? found[0] : found[1]) = cpu;
  *client = found[1];
  *server = found[0];
  return found[1] >= 0;
}

// ---- The toolkit server ----

int echo_handler(int client_id, qf::JsonParser* body) {
  pin_serving_thread();
  int n = qf::get_integer(body, "n");
  qf::JsonEncoder reply;
  qf::ini_encoder(&reply);
  qf::add_integer(&reply, "n", n);
  qf::add_boolean(&reply, "ok", 1);
  int sent = qf::send_client(client_id, &reply);
  qf::clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

const char kRequest[] = "POST echo\n{\"n\": 12345}";
const char kReply[] = "{\"n\": 12345, \"ok\": true}\n";

// ---- The baseline server: thread per connection, one read, one write ----

void baseline_connection(int fd) {
  char buffer[qf::QF_REQUEST_SIZE];
  const size_t reply_size = std::strlen(kReply);
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r <= 0) break;
    pin_serving_thread();
    if (!write_all(fd, kReply, reply_size)) break;
  }
  ::close(fd);
}

int start_baseline(void (*serve)(int fd)) {
  int port = free_port_pair();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ::listen(listener, 128);
  std::thread([listener, serve] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread(serve, fd).detach();
    }
  }).detach();
  return port;
}

// ---- The summary ----

// One measured case: both figures in the same unit, and whether a larger figure means
// faster (a rate) or slower (a time). `against` is empty for a peer measured in the same
// run, else what the figure is held against (a target, the same call in another
// setting): such a row has no ratio.
struct Row {
  std::string name;
  double toolkit;
  double baseline;
  std::string unit;
  bool rate;
  std::string against;
};

std::vector<Row>& summary() {
  static std::vector<Row> rows;
  return rows;
}

void add_row(const std::string& name, double toolkit, double baseline, const std::string& unit,
             bool rate) {
  summary().push_back({name, toolkit, baseline, unit, rate, ""});
}

void add_held_row(const std::string& name, double toolkit, double held, const std::string& against,
                  const std::string& unit) {
  summary().push_back({name, toolkit, held, unit, false, against});
}

constexpr char kRatioHeading[] = "ratio = peer time / toolkit time, above 1 = toolkit faster";

void print_summary() {
  std::printf("\nSummary against a peer measured in the same run (%s)\n"
              "%-34s | %14s | %14s | %-9s | %7s\n",
              kRatioHeading, "case", "toolkit", "peer", "unit", "ratio");
  for (const Row& r : summary()) {
    if (!r.against.empty()) continue;
    double ratio = r.rate ? r.toolkit / r.baseline : r.baseline / r.toolkit;
    std::printf("%-34s | %14.1f | %14.1f | %-9s | %7.3f\n", r.name.c_str(), r.toolkit, r.baseline,
                r.unit.c_str(), ratio);
  }
  std::printf("\nSummary against a target or a setting (no peer, so no ratio)\n"
              "%-34s | %14s | %14s | %-18s | %-7s\n",
              "case", "toolkit", "held against", "which is", "unit");
  for (const Row& r : summary()) {
    if (r.against.empty()) continue;
    std::printf("%-34s | %14.1f | %14.1f | %-18s | %-7s\n", r.name.c_str(), r.toolkit,
                r.baseline, r.against.c_str(), r.unit.c_str());
  }
}

// The diagnostic lines of the server front during the cases, which drop clients on
// purpose (closed connections, peers that never read): standard error goes to a file for
// the run, and one line at the end counts them.
class Diagnostics {
 public:
  explicit Diagnostics(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    saved_ = ::dup(2);
    if (saved_ >= 0) ::dup2(fd, 2);
    ::close(fd);
  }
  // Gives standard error back and says how many lines the file holds.
  void report() {
    if (saved_ < 0) {
      std::printf("\ndiagnostics: on standard error (%s could not be opened)\n", path_.c_str());
      return;
    }
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    long lines = 0;
    if (FILE* f = std::fopen(path_.c_str(), "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
      std::fclose(f);
    }
    std::printf("\ndiagnostics: %ld lines from the server front in %s: the cases close clients "
                "and leave peers unread on purpose, and the server says so for each\n",
                lines, path_.c_str());
  }

 private:
  std::string path_;
  int saved_ = -1;
};

constexpr char kUsage[] =
    "usage: server_bench [--help] [SECONDS] [SECTION ...]\n"
    "Measures the server front on loopback beside peers written here (plain-socket\n"
    "servers and loops doing the same work), in one run; build in Release.\n"
    "  SECONDS   length of one measured run (default 1)\n"
    "  SECTION   round_trips, pipelined, notify_all, pairing, accept_rate, departures,\n"
    "            slow_peers, nodelay, sessions (default: all)\n"
    "The round trips run 1, 16, 64, 256, 1024 and 4000 clients, or the counts that\n"
    "SERVER_BENCH_CLIENTS lists (for instance SERVER_BENCH_CLIENTS=1,16); the pipelined\n"
    "requests 1, 16 and 64 at once, or the depths that SERVER_BENCH_DEPTHS lists.\n"
    "Every ratio is peer time / toolkit time: above 1, the toolkit is faster. The summary\n"
    "puts the figures held against a target or a setting apart, with no ratio. The\n"
    "diagnostic lines the cases provoke go to server_bench.diagnostics in the working\n"
    "directory, counted in the last line.\n";

// The positive counts that the environment variable `name` lists, comma-separated, or
// `fallback` when it is not set.
std::vector<int> listed_counts(const char* name, std::vector<int> fallback) {
  const char* listed = std::getenv(name);
  if (listed == nullptr) return fallback;
  std::vector<int> counts;
  for (const char* at = listed; *at != '\0';) {
    char* end = nullptr;
    long count = std::strtol(at, &end, 10);
    if (end == at) break;
    if (count > 0) counts.push_back(static_cast<int>(count));
    at = *end == ',' ? end + 1 : end;
  }
  return counts;
}

// ---- Round trips ----

struct RoundTrips {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

// `clients` threads, each on its own request connection, until the deadline.
RoundTrips measure_round_trips(const std::vector<int>& connections, double seconds,
                               const cpu_set_t& client_cpus) {
  const size_t n = connections.size();
  std::vector<std::vector<float>> latencies(n);
  std::atomic<long> failures{0};
  std::atomic<bool> go{false};
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto warm = start + std::chrono::milliseconds(200);
  auto deadline =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (size_t c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      int fd = connections[c];
      char buffer[4096];
      std::vector<float>& mine = latencies[c];
      mine.reserve(std::max<size_t>(1024, 200000 / n));
      pin_to_set(client_cpus);
      while (!go) std::this_thread::yield();
      for (;;) {
        auto t0 = Clock::now();
        if (t0 >= deadline) break;
        if (!write_all(fd, kRequest, sizeof kRequest - 1) ||
            !read_reply(fd, buffer, sizeof buffer)) {
          ++failures;
          break;
        }
        auto t1 = Clock::now();
        if (t0 >= warm) mine.push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
      }
    });
  }
  std::this_thread::sleep_until(start);
  go = true;
  for (auto& t : threads) t.join();
  std::vector<float> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  RoundTrips r;
  r.failures = failures;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / seconds;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

// Connects `count` toolkit clients (request then notification, one at a time).
int local_port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Each with its pairing line, so that a pair is made at once rather than after the
// pairing window.
std::vector<int> connect_toolkit_clients(int port, int count, std::vector<int>* notifications) {
  std::vector<int> requests;
  for (int c = 0; c < count; ++c) {
    int before = qf::get_number_client();
    requests.push_back(connect_to(port));
    notifications->push_back(connect_to(port + 1));
    std::string line = "PAIR " + std::to_string(local_port_of(requests.back())) + "\n";
    write_all(notifications->back(), line.data(), line.size());
    while (qf::get_number_client() <= before)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return requests;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// The machine may be shared: toolkit and baseline take turns, and each keeps its best run.
constexpr int kRounds = 3;

// Descriptors this process may hold.
long descriptor_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<long>(r.rlim_cur);
}

void bench_round_trips(int toolkit_port, int baseline_port, double seconds) {
  std::printf(
      "Request/reply round trips (POST echo, %zu-byte request, %zu-byte reply),\n"
      "%d alternating runs of %.1f s each, best run of each side (%s)\n",
      sizeof kRequest - 1, sizeof kReply - 1, kRounds, seconds, kRatioHeading);
  std::printf("%8s | %12s %9s %9s | %13s %8s %9s | %7s\n", "clients", "toolkit rt/s", "p50 us",
              "p99 us", "baseline rt/s", "p50 us", "p99 us", "ratio");
  cpu_set_t client_cpus = all_cpus, server_cpus = all_cpus;
  if (split_cpus(&client_cpus, &server_cpus)) {
    std::printf("clients pinned to %d cores, the threads serving them to the other %d\n",
                CPU_COUNT(&client_cpus), CPU_COUNT(&server_cpus));
    pin_serving_threads(server_cpus);
  }
  for (int clients : listed_counts("SERVER_BENCH_CLIENTS", {1, 16, 64, 256, 1024, 4000})) {
    // A toolkit client takes four descriptors here (both ends of its two connections), a
    // baseline one two: when both sides do not fit at once, each side is connected for
    // its own runs only.
    bool together = 6L * clients + 256 <= descriptor_limit();
    std::vector<int> notifications, requests, plain;
    auto connect_toolkit = [&] {
      qf::clean_clientlist();
      requests = connect_toolkit_clients(toolkit_port, clients, &notifications);
    };
    auto close_toolkit = [&] {
      qf::clean_clientlist();
      close_all(requests);
      close_all(notifications);
    };
    auto connect_plain = [&] {
      for (int c = 0; c < clients; ++c) plain.push_back(connect_to(baseline_port));
    };
    auto close_plain = [&] {
      close_all(plain);
      // The baseline's threads close their ends once they read the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    if (together) {
      connect_toolkit();
      connect_plain();
    }
    RoundTrips toolkit, baseline;
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (!together) connect_toolkit();
      RoundTrips t = measure_round_trips(requests, seconds, client_cpus);
      if (!together) {
        close_toolkit();
        connect_plain();
      }
      RoundTrips b = measure_round_trips(plain, seconds, client_cpus);
      if (!together) close_plain();
      failures += t.failures + b.failures;
      if (t.per_second > toolkit.per_second) toolkit = t;
      if (b.per_second > baseline.per_second) baseline = b;
    }
    if (together) {
      close_toolkit();
      close_all(plain);
    }
    std::printf("%8d | %12.0f %9.1f %9.1f | %13.0f %8.1f %9.1f | %7.3f%s\n", clients,
                toolkit.per_second, toolkit.p50_us, toolkit.p99_us, baseline.per_second,
                baseline.p50_us, baseline.p99_us, toolkit.per_second / baseline.per_second,
                failures ? "  (failures!)" : "");
    add_row("round trips, " + std::to_string(clients) + " clients", toolkit.per_second,
            baseline.per_second, "rt/s", true);
  }
  pin_serving_threads(all_cpus);
}

// ---- Pipelined requests ----

// The pipelined baseline: one thread per connection, which finds each request by its
// closing brace and writes its reply at once.
void pipelined_baseline_connection(int fd) {
  int one = 1;  // as the toolkit's request connections
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[65536];
  const size_t reply_size = std::strlen(kReply);
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r <= 0) break;
    pin_serving_thread();
    bool ok = true;
    for (const char* at = buffer;
         ok && (at = static_cast<const char*>(std::memchr(at, '}', buffer + r - at))) != nullptr;
         ++at)
      ok = write_all(fd, kReply, reply_size);
    if (!ok) break;
  }
  ::close(fd);
}

// A raw server that answers everything one read brought in one write: the batching peer.
void batching_baseline_connection(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[65536];
  std::string replies;
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r <= 0) break;
    pin_serving_thread();
    replies.clear();
    for (const char* at = buffer;
         (at = static_cast<const char*>(std::memchr(at, '}', buffer + r - at))) != nullptr; ++at)
      replies += kReply;
    if (!write_all(fd, replies.data(), replies.size())) break;
  }
  ::close(fd);
}

// CPU time in nanoseconds: of the whole process, or of the calling thread.
double cpu_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// One run of one connection: requests per second, and the CPU time per request of the
// serving side, which is the process's time less the calling client's own (nothing
// else in the process works meanwhile).
struct Pipelined {
  double per_second = 0;
  double serving_ns = 0;
};

// One connection that writes `depth` requests at once, then reads their `depth`
// replies, until the deadline.
Pipelined measure_pipelined(int fd, int depth, double seconds) {
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += kRequest;
  std::vector<char> buffer(65536);
  auto start = Clock::now();
  auto warm = start + std::chrono::milliseconds(200);
  auto deadline =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long served = 0;
  Clock::time_point counted_from{};
  double process_from = 0, thread_from = 0;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (counted_from == Clock::time_point{} && now >= warm) {
      counted_from = now;
      served = 0;
      process_from = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      thread_from = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    }
    if (!write_all(fd, burst.data(), burst.size())) return {};
    int replies = 0;
    while (replies < depth) {
      ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r <= 0) return {};
      for (ssize_t k = 0; k < r; ++k) replies += buffer[static_cast<size_t>(k)] == '\n';
    }
    served += depth;
  }
  double serving = (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_from) -
                   (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - thread_from);
  double elapsed = std::chrono::duration<double>(Clock::now() - counted_from).count();
  if (elapsed <= 0 || served == 0) return {};
  return {static_cast<double>(served) / elapsed, serving / static_cast<double>(served)};
}

// More runs than the other sections: the pairs of cores drift between faster and slower
// states over seconds, and a side's best run is the one that met a fast state.
constexpr int kPipelinedRounds = 5;

void bench_pipelined(int toolkit_port, int baseline_port, int batching_port, double seconds) {
  std::printf(
      "\nPipelined requests (one connection writes N requests at once, reads N replies),\n"
      "%d alternating runs of %.1f s each, best run of each side; the baseline writes one\n"
      "reply per request, the batching peer one write per read (%s)\n",
      kPipelinedRounds, seconds, kRatioHeading);
  int client_cpu = -1, server_cpu = -1;
  if (pick_two_cpus(&client_cpu, &server_cpu))
    std::printf("client pinned to core %d, the thread serving it to core %d\n", client_cpu,
                server_cpu);
  std::printf("%8s | %14s | %14s | %7s | %14s | %7s\n", "depth", "toolkit req/s", "baseline req/s",
              "ratio", "batching req/s", "ratio");
  qf::clean_clientlist();
  std::vector<int> notifications;
  std::vector<int> requests = connect_toolkit_clients(toolkit_port, 1, &notifications);
  int plain = connect_to(baseline_port);
  int batching = connect_to(batching_port);
  if (client_cpu >= 0) {
    pin_to(client_cpu);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(server_cpu, &one);
    pin_serving_threads(one);
  }
  struct Side {
    double best_per_second = 0;
    double least_ns = 0;  // the least serving time per request of its runs
    void add(const Pipelined& run) {
      best_per_second = std::max(best_per_second, run.per_second);
      if (run.per_second > 0 && (least_ns == 0 || run.serving_ns < least_ns))
        least_ns = run.serving_ns;
    }
  };
  std::vector<std::array<double, 4>> serving;  // depth, then each side's least time
  for (int depth : listed_counts("SERVER_BENCH_DEPTHS", {1, 16, 64})) {
    Side toolkit, baseline, batched;
    for (int round = 0; round < kPipelinedRounds; ++round) {
      toolkit.add(measure_pipelined(requests[0], depth, seconds));
      baseline.add(measure_pipelined(plain, depth, seconds));
      batched.add(measure_pipelined(batching, depth, seconds));
    }
    double t = toolkit.best_per_second, b = baseline.best_per_second,
           p = batched.best_per_second;
    std::printf("%8d | %14.0f | %14.0f | %7.3f | %14.0f | %7.3f%s\n", depth, t, b, t / b, p,
                t / p, t == 0 || b == 0 || p == 0 ? "  (failures!)" : "");
    add_row("pipelined, depth " + std::to_string(depth), t, b, "req/s", true);
    add_row("pipelined, depth " + std::to_string(depth) + ", batching peer", t, p, "req/s", true);
    serving.push_back({static_cast<double>(depth), toolkit.least_ns, baseline.least_ns,
                       batched.least_ns});
  }
  std::printf(
      "CPU time of the serving side per request, least of the runs (process time less the\n"
      "client's; wake-ups and the loopback's work included):\n");
  std::printf("%8s | %14s | %14s | %14s\n", "depth", "toolkit ns", "baseline ns", "batching ns");
  for (const auto& row : serving) {
    std::printf("%8.0f | %14.0f | %14.0f | %14.0f\n", row[0], row[1], row[2], row[3]);
    add_row("serving CPU, depth " + std::to_string(static_cast<int>(row[0])) + ", batching",
            row[1], row[3], "ns/req", false);
  }
  pin_serving_threads(all_cpus);
  pin_to(-1);
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
  ::close(plain);
  ::close(batching);
}

// ---- notify_all ----

// Reads and drops everything that arrives on the client ends, so no buffer fills.
class Drain {
 public:
  Drain() : epoll_(::epoll_create1(0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }
  void add(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }
  long bytes() const { return bytes_; }

 private:
  void run() {
    epoll_event events[256];
    char buffer[65536];
    while (!stop_) {
      int n = ::epoll_wait(epoll_, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        ssize_t r = ::read(events[i].data.fd, buffer, sizeof buffer);
        if (r > 0) bytes_ += r;
      }
    }
  }
  int epoll_;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_{0};
  std::thread thread_;
};

void bench_notify_all(int port) {
  constexpr int kCalls = 300;
  qf::clean_clientlist();
  qf::JsonEncoder body;
  qf::ini_encoder(&body);
  qf::add_string(&body, "event", "tick");
  qf::add_integer(&body, "round", 42);
  const std::string message = "POST tick\n{\"event\": \"tick\", \"round\": 42}\n";

  std::printf("\nnotify_all (%zu-byte notification), mean time per call over %d calls, best of 3\n"
              "(%s)\n",
              message.size(), kCalls, kRatioHeading);
  std::printf("%8s | %14s | %14s | %7s | %12s\n", "clients", "notify_all us", "plain loop us",
              "ratio", "us per client");
  Drain drain;
  std::vector<int> requests, notifications;
  for (int clients : {250, 500, 1000}) {
    int have = static_cast<int>(requests.size());
    std::vector<int> more = connect_toolkit_clients(port, clients - have, &notifications);
    requests.insert(requests.end(), more.begin(), more.end());
    for (size_t k = static_cast<size_t>(have); k < notifications.size(); ++k)
      drain.add(notifications[k]);
    // The server's own ends of the notification connections, for the plain loop.
    std::vector<int> server_fds;
    for (int k = 0; k < qf::get_number_client(); ++k)
      server_fds.push_back(qf::get_client(k)->notification->client_fd);

    double best_toolkit = 1e18, best_loop = 1e18;
    for (int repeat = 0; repeat < 3; ++repeat) {
      auto t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) qf::notify_all("POST", "tick", &body);
      auto t1 = Clock::now();
      for (int i = 0; i < kCalls; ++i)
        for (int fd : server_fds) write_all(fd, message.data(), message.size());
      auto t2 = Clock::now();
      best_toolkit = std::min(best_toolkit,
                              std::chrono::duration<double, std::micro>(t1 - t0).count() / kCalls);
      best_loop =
          std::min(best_loop, std::chrono::duration<double, std::micro>(t2 - t1).count() / kCalls);
    }
    std::printf("%8d | %14.1f | %14.1f | %7.3f | %12.3f\n", clients, best_toolkit, best_loop,
                best_loop / best_toolkit, best_toolkit / clients);
    add_row("notify_all, " + std::to_string(clients) + " clients", best_toolkit, best_loop,
            "us/call", false);
  }
  qf::clean_json_encoder(&body);
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
}


// ---- Peers: pairing, departures, slow peers, Nagle ----
//
// 4. Clients paired per second when 1000 connect at once (each from its own loopback
//    address, with the pairing line), beside a raw acceptor that takes the same pairs
//    in order with no pairing and no registry.
// 5. notify_all to 1000 live clients after 100 000 departed ones, beside the same call
//    with none departed; and the heap a departed client keeps.
// 6. How long a broadcaster's reply waits when 10 of 100 peers never read, in send
//    deadlines.
// 7. The last of 16 back-to-back replies, with and without TCP_NODELAY on the server's
//    end.

// Connects from loopback address 127.0.(1 + k / 250).(1 + k % 250).
int connect_from(int k, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | ((1u + static_cast<unsigned>(k) / 250) << 8) |
                               (1u + static_cast<unsigned>(k) % 250));
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a = loopback(port);
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  return -1;
}

// `count` clients at once from 8 threads; gives the seconds until `ready` holds.
template <typename Ready>
double connect_crowd(int port, int count, std::vector<int>* fds, Ready ready) {
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> mine(8);
  auto t0 = Clock::now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = t; k < count; k += 8) {
        int request = connect_from(k, port);
        int notification = connect_from(k, port + 1);
        std::string line = "PAIR " + std::to_string(local_port_of(request)) + "\n";
        write_all(notification, line.data(), line.size());
        mine[static_cast<size_t>(t)].push_back(request);
        mine[static_cast<size_t>(t)].push_back(notification);
      }
    });
  }
  for (auto& t : threads) t.join();
  while (!ready() && Clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& v : mine) fds->insert(fds->end(), v.begin(), v.end());
  return seconds;
}

// `count` older clients one after another from one thread and one address, without the
// pairing line; gives the seconds until `ready` holds.
template <typename Ready>
double connect_row(int port, int count, std::vector<int>* fds, Ready ready) {
  auto t0 = Clock::now();
  for (int k = 0; k < count; ++k) {
    fds->push_back(connect_to(port));
    fds->push_back(connect_to(port + 1));
  }
  while (!ready() && Clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A raw acceptor on both ports: accepts in order, counts the pairs, keeps them open.
struct RawAcceptor {
  int port = -1;
  int listeners[2] = {-1, -1};
  std::atomic<int> pairs{0};
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread thread;

  bool start() {
    port = free_port_pair();
    for (int k = 0; k < 2; ++k) {
      listeners[k] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      ::setsockopt(listeners[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = loopback(port + k);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(listeners[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      ::listen(listeners[k], SOMAXCONN);  // the queue the toolkit's acceptor asks for
    }
    thread = std::thread([this] {
      int counts[2] = {0, 0};
      while (!stop) {
        pollfd p[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
        ::poll(p, 2, 20);
        for (int k = 0; k < 2; ++k) {
          for (int fd; (fd = ::accept(listeners[k], nullptr, nullptr)) >= 0;) {
            accepted.push_back(fd);
            ++counts[k];
          }
        }
        pairs = std::min(counts[0], counts[1]);
      }
    });
    return true;
  }
  ~RawAcceptor() {
    stop = true;
    if (thread.joinable()) thread.join();
    for (int fd : accepted) ::close(fd);
    for (int fd : listeners) ::close(fd);
  }
};

// The best of kRounds alternating runs of `connect` against the toolkit and against a
// raw acceptor that takes the same pairs in order; prints both and adds a summary row.
using ConnectClients = double (*)(int port, int count, std::vector<int>* fds,
                                  std::function<bool()> ready);
void compare_pairing(const char* name, int port, int count, ConnectClients connect) {
  double toolkit = 1e18, baseline = 1e18;
  int least_paired = count;
  for (int round = 0; round < kRounds; ++round) {
    qf::clean_clientlist();
    std::vector<int> fds;
    toolkit = std::min(toolkit, connect(port, count, &fds,
                                        [count] { return qf::registry_live_count() >= count; }));
    least_paired = std::min(least_paired, qf::registry_live_count());
    qf::clean_clientlist();
    close_all(fds);
    RawAcceptor raw;
    if (!raw.start()) continue;
    baseline = std::min(baseline, connect(raw.port, count, &fds, [&] { return raw.pairs >= count; }));
    close_all(fds);
  }
  std::printf("%10s | %12s | %12s | %7s\n", "", "seconds", "pairs/s", "ratio");
  std::printf("%10s | %12.3f | %12.0f | %7s%s\n", "toolkit", toolkit, count / toolkit, "",
              least_paired < count ? "  (not all paired!)" : "");
  std::printf("%10s | %12.3f | %12.0f | %7.3f\n", "raw", baseline, count / baseline,
              baseline / toolkit);
  add_row(name, count / toolkit, count / baseline, "pairs/s", true);
}

// Both listen with the system's deepest queue, so that the figures are those of the
// acceptors, not of a full queue and the SYN retry that follows it (1 s, then 3 s); a
// handshake can still be held back now and then, so the best of kRounds alternating
// runs of each side is kept.
void bench_pairing(int port) {
  constexpr int kCrowd = 1000;
  // A connection whose handshake the full queue held back may wait seconds for its
  // partner, and up to a whole crowd may wait at once.
  qf::set_pair_timeout_ms(60'000);
  qf::set_pair_waiting_total(2 * kCrowd);
  std::printf("\nPairing: %d clients connecting at once from %d addresses, 8 connecting threads,\n"
              "best of %d alternating runs (%s)\n",
              kCrowd, kCrowd, kRounds, kRatioHeading);
  compare_pairing("pairing, 1000 clients at once", port, kCrowd, connect_crowd<std::function<bool()>>);

  // Older clients in a row from one address: the toolkit pairs them once the row is over
  // and its address has been quiet for the pairing window, which its time includes.
  std::printf("\nPairing: %d older clients in a row from 127.0.0.1, no pairing line, one thread,\n"
              "best of %d alternating runs; the toolkit's time includes the %d ms window (%s)\n",
              kCrowd, kRounds, qf::get_pair_window_ms(), kRatioHeading);
  compare_pairing("pairing, 1000 older clients in a row", port, kCrowd,
                  connect_row<std::function<bool()>>);
  qf::reset_server_settings();
}

// ---- Accept rate ----
//
// 8. A crowd of 1000 clients connecting at once from 8 threads, each from its own
//    loopback address with its pairing line and a first request: the time until every
//    first reply has been read, in pairs answered per second. Beside the toolkit, two
//    raw acceptors that pair by the same line and answer each read with the reply: one
//    starts a thread per pair; the other hands each pair to a thread parked since its
//    own pair left (a new thread when none waits), up to the toolkit's bound and idle
//    time. Both ways round with the toolkit's default bound and with a bound as large as
//    the crowd; then with the crowd already queued on both ports before each server
//    runs, every server made afresh, so with no thread parked.

// A raw server on both ports. The pairing line names the request connection by its peer
// port; the crowd comes from distinct addresses, so address and port find it.
class RawPairServer {
 public:
  explicit RawPairServer(bool parked) : parked_(parked) {}
  ~RawPairServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : listeners_) ::close(fd);
    for (const auto& [key, fd] : requests_) ::close(fd);
    for (const auto& [fd, address] : lines_) ::close(fd);
    {
      std::lock_guard guard(lock_);
      for (int fd : served_) ::shutdown(fd, SHUT_RDWR);  // the pairs still served end
      ending_ = true;
      for (Parked* p : idle_) p->wake.notify_one();
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (alive_ > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Binds and listens; the acceptor thread begins with run().
  bool listen() {
    port_ = free_port_pair();
    for (int k = 0; k < 2; ++k) {
      listeners_[k] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listeners_[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(listeners_[k], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a = loopback(port_ + k);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (::bind(listeners_[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      if (::listen(listeners_[k], SOMAXCONN) != 0) return false;
    }
    return true;
  }
  void run() {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  int port() const { return port_; }
  // No thread serves a pair: each has parked or ended.
  bool settled() {
    std::lock_guard guard(lock_);
    return alive_ == static_cast<int>(idle_.size());
  }

 private:
  using Key = std::uint64_t;  // peer address and port
  static Key key_of(std::uint32_t address, int port) {
    return (static_cast<Key>(address) << 16) | static_cast<Key>(port);
  }

  void accept_loop() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign({{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}});
      for (const auto& [fd, address] : lines_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        for (;;) {
          sockaddr_in peer{};
          socklen_t length = sizeof peer;
          int fd = ::accept4(listeners_[k], reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
          if (fd < 0) break;
          if (k == 0) {
            requests_[key_of(peer.sin_addr.s_addr, ntohs(peer.sin_port))] = fd;
          } else {
            lines_[fd] = peer.sin_addr.s_addr;
            read_line(fd);
          }
        }
      }
      for (std::size_t k = 2; k < fds.size(); ++k)
        if (fds[k].revents != 0 && lines_.count(fds[k].fd) != 0) read_line(fds[k].fd);
      pair_waiting();
    }
  }
  // The line arrives in one piece on loopback: a connection that sent anything else, or
  // closed, is dropped.
  void read_line(int fd) {
    char line[16];
    ssize_t n = ::recv(fd, line, sizeof line - 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    std::uint32_t address = lines_[fd];
    lines_.erase(fd);
    line[n > 0 ? n : 0] = '\0';
    if (n <= 0 || std::strncmp(line, "PAIR ", 5) != 0) {
      ::close(fd);
      return;
    }
    named_[key_of(address, std::atoi(line + 5))] = fd;
  }
  void pair_waiting() {
    for (auto it = named_.begin(); it != named_.end();) {
      auto request = requests_.find(it->first);
      if (request == requests_.end()) {
        ++it;
        continue;
      }
      hand(request->second, it->second);
      requests_.erase(request);
      it = named_.erase(it);
    }
  }
  // A parked thread waits on its own condition, so that a pair wakes that one alone,
  // the one parked last, once the lock is let go. The records stay the server's, reused
  // by later threads: a late wake-up finds at worst another thread, which waits again.
  struct Parked {
    std::condition_variable wake;
    int request = -1, notification = -1;
  };

  void hand(int request, int notification) {
    std::unique_lock guard(lock_);
    served_.insert(request);
    if (parked_ && !idle_.empty()) {
      Parked* p = idle_.back();
      idle_.pop_back();
      p->request = request;
      p->notification = notification;
      guard.unlock();
      p->wake.notify_one();
      return;
    }
    Parked* me = nullptr;
    if (!free_.empty()) {
      me = free_.back();
      free_.pop_back();
    } else {
      me = &records_.emplace_back();
    }
    ++alive_;
    guard.unlock();
    std::thread([this, me, request, notification] { serve(me, request, notification); }).detach();
  }
  // Answers each read with the reply until the client closes, then waits for the next
  // pair when parked threads are kept.
  void serve(Parked* me, int request, int notification) {
    std::unique_lock guard(lock_, std::defer_lock);
    for (;;) {
      char buffer[qf::QF_REQUEST_SIZE];
      const size_t reply_size = std::strlen(kReply);
      for (;;) {
        ssize_t r = ::read(request, buffer, sizeof buffer);
        if (r <= 0 || !write_all(request, kReply, reply_size)) break;
      }
      guard.lock();
      served_.erase(request);
      ::close(request);
      ::close(notification);
      if (!parked_ || ending_ || static_cast<int>(idle_.size()) >= qf::get_parked_threads()) break;
      me->request = -1;
      idle_.push_back(me);
      bool given = me->wake.wait_for(guard, std::chrono::milliseconds(qf::get_parked_thread_idle_ms()),
                                     [&] { return ending_ || me->request >= 0; });
      if (!given || me->request < 0) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), me));
        break;
      }
      request = me->request;
      notification = me->notification;
      guard.unlock();
    }
    free_.push_back(me);
    guard.unlock();
    --alive_;  // the last touch: the server may go once none is alive
  }

  const bool parked_;
  int port_ = -1;
  int listeners_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // The acceptor thread's: request connections by peer, notification connections whose
  // line is awaited (with their peer address) and those whose line named a peer.
  std::unordered_map<Key, int> requests_;
  std::unordered_map<int, std::uint32_t> lines_;
  std::unordered_map<Key, int> named_;
  std::mutex lock_;  // guards what follows
  std::deque<Parked> records_;      // one per thread alive or ended
  std::vector<Parked*> free_;       // those of ended threads
  std::vector<Parked*> idle_;       // parked threads, newest last
  std::unordered_set<int> served_;  // request connections being served
  bool ending_ = false;
  std::atomic<int> alive_{0};
};

// Client k of a crowd: both connections from its own address, its line, its first request.
bool connect_crowd_client(int k, int port, int* request, int* notification) {
  *request = connect_from(k, port);
  *notification = connect_from(k, port + 1);
  if (*request < 0 || *notification < 0) return false;
  timeval wait{10, 0};  // a reply that never comes ends the read
  ::setsockopt(*request, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string line = "PAIR " + std::to_string(local_port_of(*request)) + "\n";
  return write_all(*notification, line.data(), line.size()) &&
         write_all(*request, kRequest, sizeof kRequest - 1);
}

// Seconds until every first reply of `count` clients has been read, 8 threads at once;
// negative when one was not answered. Live, start() is called before the crowd
// connects; queued, once every client has connected and written, so that the time is
// the server's from its start.
double time_crowd(int port, int count, bool queued, const std::function<void()>& start,
                  std::vector<int>* fds) {
  constexpr int kThreads = 8;
  std::vector<int> requests(static_cast<size_t>(count), -1), notifications(requests.size(), -1);
  std::atomic<int> failures{0};
  auto connect_part = [&](int t) {
    for (int k = t; k < count; k += kThreads)
      if (!connect_crowd_client(k, port, &requests[static_cast<size_t>(k)],
                                &notifications[static_cast<size_t>(k)]))
        ++failures;
  };
  auto answer_part = [&](int t) {
    char buffer[256];
    for (int k = t; k < count; k += kThreads) {
      int fd = requests[static_cast<size_t>(k)];
      if (fd < 0 || !read_reply(fd, buffer, sizeof buffer)) ++failures;
    }
  };
  auto in_threads = [&](const std::function<void(int)>& part) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(part, t);
    for (auto& t : threads) t.join();
  };
  if (queued) in_threads(connect_part);
  auto t0 = Clock::now();
  start();
  std::function<void(int)> whole = [&](int t) {
    connect_part(t);
    answer_part(t);
  };
  in_threads(queued ? std::function<void(int)>(answer_part) : whole);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (size_t k = 0; k < requests.size(); ++k) {
    if (requests[k] >= 0) fds->push_back(requests[k]);
    if (notifications[k] >= 0) fds->push_back(notifications[k]);
  }
  return failures > 0 ? -seconds : seconds;
}

// The toolkit's acceptor on listeners that a crowd can queue on before it runs.
class QueuedToolkit {
 public:
  bool listen() {
    port_ = free_port_pair();
    auto* pair = static_cast<qf::ServerPair*>(std::malloc(sizeof(qf::ServerPair)));
    pair->request = qf::server_create_tcp();
    pair->notification = qf::server_create_tcp();
    if (pair->request->bind(pair->request, port_) != 1 ||
        pair->notification->bind(pair->notification, port_ + 1) != 1)
      return false;  // the bench gives up: what leaks here goes with the process
    acceptor_ = qf::acceptor_create(pair, pair->request, pair->notification, qf::client_thread);
    return acceptor_ != nullptr;
  }
  void run() {
    runner_ = std::thread([a = acceptor_] { qf::acceptor_run(a); });
  }
  ~QueuedToolkit() {
    if (acceptor_ != nullptr) qf::acceptor_stop(acceptor_);
    if (runner_.joinable()) runner_.join();
  }
  int port() const { return port_; }

 private:
  int port_ = -1;
  qf::Acceptor* acceptor_ = nullptr;
  std::thread runner_;
};

struct CrowdFigures {
  double toolkit = 1e18, per_pair = 1e18, parked = 1e18;  // best seconds of each
  bool failed = false;
};

void keep_best(double* best, double seconds, bool* failed) {
  if (seconds < 0) *failed = true;
  *best = std::min(*best, std::abs(seconds));
}

// A live crowd: the toolkit's server and both raw servers stay up across the rounds, so
// that the threads parked by a round's crowd are there for the next. Each round takes
// the sides in another order, and each side waits until the last one's threads have
// parked or ended.
CrowdFigures live_crowds(int port, int count) {
  CrowdFigures f;
  RawPairServer per_pair(false), parked(true);
  if (!per_pair.listen() || !parked.listen()) {
    f.failed = true;
    return f;
  }
  per_pair.run();
  parked.run();
  auto settled = [&] {
    return qf::client_threads_alive() == qf::client_threads_parked() && per_pair.settled() &&
           parked.settled();
  };
  auto nothing = [] {};
  auto side = [&](int which) {
    std::vector<int> fds;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!settled() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (which == 0) {
      qf::clean_clientlist();
      keep_best(&f.toolkit, time_crowd(port, count, false, nothing, &fds), &f.failed);
      qf::clean_clientlist();
    } else {
      RawPairServer& raw = which == 1 ? per_pair : parked;
      keep_best(which == 1 ? &f.per_pair : &f.parked,
                time_crowd(raw.port(), count, false, nothing, &fds), &f.failed);
    }
    close_all(fds);
  };
  for (int round = 0; round < kRounds; ++round)
    for (int k = 0; k < 3; ++k) side((round + k) % 3);
  return f;
}

// A queued crowd: each server is made afresh and starts once the crowd waits on it.
CrowdFigures queued_crowds(int count) {
  CrowdFigures f;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> fds;
    qf::clean_clientlist();
    {
      QueuedToolkit toolkit;
      if (!toolkit.listen()) {
        f.failed = true;
        return f;
      }
      keep_best(&f.toolkit, time_crowd(toolkit.port(), count, true, [&] { toolkit.run(); }, &fds),
                &f.failed);
    }
    close_all(fds);
    for (bool parked : {false, true}) {
      RawPairServer raw(parked);
      if (!raw.listen()) {
        f.failed = true;
        return f;
      }
      keep_best(parked ? &f.parked : &f.per_pair,
                time_crowd(raw.port(), count, true, [&] { raw.run(); }, &fds), &f.failed);
      close_all(fds);
    }
  }
  return f;
}

void print_crowd(const std::string& name, int count, const CrowdFigures& f) {
  std::printf("%-28s | %10.0f | %15.0f | %7.3f | %12.0f | %7.3f%s\n", name.c_str(),
              count / f.toolkit, count / f.per_pair, f.per_pair / f.toolkit, count / f.parked,
              f.parked / f.toolkit, f.failed ? "  (not all answered!)" : "");
  add_row(name + ", per pair", count / f.toolkit, count / f.per_pair, "pairs/s", true);
  add_row(name + ", parked", count / f.toolkit, count / f.parked, "pairs/s", true);
}

void bench_accept_rate(int port) {
  constexpr int kCrowd = 1000;
  qf::set_pair_timeout_ms(60'000);
  qf::set_pair_waiting_total(2 * kCrowd);
  std::printf("\nAccept rate: %d clients at once from %d addresses and 8 threads, each with its\n"
              "pairing line and a first request, pairs answered per second, best of %d\n"
              "alternating runs; raw peers: a thread per pair, and parked threads with the\n"
              "toolkit's bound and idle time; queued: the crowd waits on both ports before\n"
              "each server, made afresh, runs (%s)\n",
              kCrowd, kCrowd, kRounds, kRatioHeading);
  std::printf("%-28s | %10s | %15s | %7s | %12s | %7s\n", "case", "toolkit", "thread per pair",
              "ratio", "parked", "ratio");
  print_crowd("crowd, bound " + std::to_string(qf::get_parked_threads()), kCrowd,
              live_crowds(port, kCrowd));
  qf::set_parked_threads(1024);
  print_crowd("crowd, bound 1024", kCrowd, live_crowds(port, kCrowd));
  qf::reset_server_settings();
  qf::set_pair_timeout_ms(60'000);
  qf::set_pair_waiting_total(2 * kCrowd);
  print_crowd("crowd queued", kCrowd, queued_crowds(kCrowd));
  qf::reset_server_settings();
}

// A registered client over a socket pair; the far end goes to *peer.
int add_pair_client(int* peer_request, int* peer_notification) {
  int rq[2], nt[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, rq) != 0) return -1;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, nt) != 0) return -1;
  qf::ServerSocket request{}, notification{};
  for (auto [s, fd] : {std::pair{&request, rq[0]}, {&notification, nt[0]}}) {
    s->type = qf::SERV_TCP;
    s->fd = -1;
    s->client_fd = fd;
    s->client_len = sizeof(sockaddr_in);
    s->bind = qf::server_bind_tcp;
    s->receive = qf::server_receive_tcp;
    s->send = qf::server_send_tcp;
    s->accept = qf::server_accept_tcp;
  }
  *peer_request = rq[1];
  *peer_notification = nt[1];
  return qf::add_client(&request, &notification);
}

struct NotifyTimes {
  double toolkit = 1e18;  // us per notify_all
  double plain = 1e18;    // us per loop writing the same bytes to the same sockets
};

NotifyTimes time_notify_all(int live, Drain& drain, std::vector<int>* fds) {
  std::vector<int> server_ends;
  for (int k = 0; k < live; ++k) {
    int r, n;
    int id = add_pair_client(&r, &n);
    drain.add(n);
    fds->push_back(r);
    fds->push_back(n);
    server_ends.push_back(qf::get_client(id)->notification->client_fd);
  }
  qf::JsonEncoder body;
  qf::ini_encoder(&body);
  qf::add_string(&body, "event", "tick");
  const std::string message = "POST tick\n{\"event\": \"tick\"}\n";
  NotifyTimes best;
  for (int repeat = 0; repeat < 10; ++repeat) {
    auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) qf::notify_all("POST", "tick", &body);
    auto t1 = Clock::now();
    for (int i = 0; i < 100; ++i)
      for (int fd : server_ends) write_all(fd, message.data(), message.size());
    auto t2 = Clock::now();
    best.toolkit = std::min(best.toolkit, std::chrono::duration<double, std::micro>(t1 - t0).count() / 100);
    best.plain = std::min(best.plain, std::chrono::duration<double, std::micro>(t2 - t1).count() / 100);
  }
  qf::clean_json_encoder(&body);
  return best;
}

// Departures: the two registries are built afresh in alternating rounds, so that
// neither side always runs first; the best round of each is kept.
void bench_departures() {
  constexpr int kLive = 1000, kDeparted = 100000;
  std::printf("\nDepartures: notify_all to %d live clients (socket pairs), best of %d alternating\n"
              "rounds of 10 x 100 calls\n",
              kLive, kRounds);
  Drain drain;
  std::vector<int> fds;
  NotifyTimes none, many;
  double kept = 0;
  auto keep_best = [](NotifyTimes* best, NotifyTimes t) {
    best->toolkit = std::min(best->toolkit, t.toolkit);
    best->plain = std::min(best->plain, t.plain);
  };
  for (int round = 0; round < kRounds; ++round) {
    qf::clean_clientlist();
    keep_best(&none, time_notify_all(kLive, drain, &fds));
    qf::clean_clientlist();
    close_all(fds);

    std::size_t before = mallinfo2().uordblks;
    for (int k = 0; k < kDeparted; ++k) {
      int r, n;
      int id = add_pair_client(&r, &n);
      qf::remove_client(id);
      ::close(r);
      ::close(n);
    }
    kept = static_cast<double>(mallinfo2().uordblks - before) / kDeparted;
    keep_best(&many, time_notify_all(kLive, drain, &fds));
    qf::clean_clientlist();
    close_all(fds);
  }
  std::printf("(%s)\n", kRatioHeading);
  std::printf("%22s | %14s | %14s | %9s\n", "", "notify_all us", "plain loop us", "ratio");
  std::printf("%22s | %14.1f | %14.1f | %9.3f\n", "none departed", none.toolkit, none.plain,
              none.plain / none.toolkit);
  std::printf("%22s | %14.1f | %14.1f | %9.3f\n", "100 000 departed", many.toolkit, many.plain,
              many.plain / many.toolkit);
  std::printf("time with 100 000 departed / time with none: notify_all %.3f (target <= 1.1), "
              "plain loop %.3f\n",
              many.toolkit / none.toolkit, many.plain / none.plain);
  std::printf("heap kept per departed client: %.1f bytes (target <= 64)\n", kept);
  // Held against the same call with none departed, and the 64-byte target.
  add_held_row("notify_all 1000, 100 000 departed", many.toolkit, none.toolkit, "none departed",
               "us/call");
  add_held_row("heap per departed client", kept, 64, "target, at most", "bytes");
}

int broadcast_handler(int client_id, qf::JsonParser*) {
  static const std::string pad(200 * 1024, 'b');
  qf::JsonEncoder body;
  qf::ini_encoder(&body);
  qf::add_string(&body, "pad", pad.c_str());
  qf::notify_all("POST", "big", &body);
  qf::clean_json_encoder(&body);
  qf::JsonEncoder reply;
  qf::ini_encoder(&reply);
  qf::add_integer(&reply, "ok", 1);
  int sent = qf::send_client(client_id, &reply);
  qf::clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

void bench_slow_peers(int port) {
  constexpr int kPeers = 100, kSlow = 10, kBroadcasts = 40, kDeadlineMs = 500;
  qf::set_send_deadline_ms(kDeadlineMs);
  qf::add_handler("POST", "broadcast", broadcast_handler);
  qf::clean_clientlist();
  std::vector<int> notifications;
  std::vector<int> requests = connect_toolkit_clients(port, kPeers, &notifications);
  Drain drain;
  for (int k = kSlow; k < kPeers; ++k) drain.add(notifications[static_cast<size_t>(k)]);
  int small = 4096;
  for (int k = 0; k < kSlow; ++k)
    ::setsockopt(notifications[static_cast<size_t>(k)], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const char request[] = "POST broadcast\n{}";
  double worst = 0, total = 0;
  char buffer[256];
  for (int b = 0; b < kBroadcasts; ++b) {
    auto t0 = Clock::now();
    write_all(requests.back(), request, sizeof request - 1);
    read_reply(requests.back(), buffer, sizeof buffer);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    worst = std::max(worst, ms);
    total += ms;
  }
  std::printf("\nSlow peers: %d of %d never read, %d broadcasts of 200 KB, send deadline %d ms\n",
              kSlow, kPeers, kBroadcasts, kDeadlineMs);
  std::printf("longest reply wait %.0f ms = %.2f deadlines (target about 1; one deadline per slow "
              "peer would be %d); all %d broadcasts took %.2f deadlines\n",
              worst, worst / kDeadlineMs, kSlow, kBroadcasts, total / kDeadlineMs);
  // Held against one send deadline, the wait the target allows.
  add_held_row("reply wait, 10 of 100 never read", worst, kDeadlineMs, "target, about", "ms");
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
  qf::reset_server_settings();
}

int burst_handler(int client_id, qf::JsonParser*) {
  qf::JsonEncoder reply;
  qf::ini_encoder(&reply);
  qf::add_integer(&reply, "n", 1);
  for (int k = 0; k < 16; ++k) qf::send_client(client_id, &reply);
  qf::clean_json_encoder(&reply);
  return 1;
}

void bench_nodelay(int port) {
  constexpr int kRuns = 200;
  qf::add_handler("POST", "burst", burst_handler);
  std::printf("\nLast of 16 back-to-back replies (one request), median of %d runs, with the\n"
              "server end's TCP_NODELAY (the toolkit's setting) and with Nagle's algorithm\n",
              kRuns);
  std::printf("%16s | %12s\n", "server end", "median us");
  double with = 0;
  for (int nodelay : {1, 0}) {
    qf::clean_clientlist();
    std::vector<int> notifications;
    std::vector<int> requests = connect_toolkit_clients(port, 1, &notifications);
    ::setsockopt(qf::get_client(0)->request->client_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay,
                 sizeof nodelay);
    std::vector<double> times;
    const char request[] = "POST burst\n{}";
    const std::string reply = "{\"n\": 1}\n";
    char buffer[4096];
    for (int run = 0; run < kRuns; ++run) {
      auto t0 = Clock::now();
      write_all(requests[0], request, sizeof request - 1);
      std::size_t have = 0;
      while (have < 16 * reply.size()) {
        ssize_t r = ::read(requests[0], buffer, sizeof buffer);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    if (nodelay) with = median;
    // Held against the same burst with Nagle's algorithm on the server's end.
    if (!nodelay) add_held_row("last of 16 replies", with, median, "Nagle's algorithm", "us");
    std::printf("%16s | %12.1f\n", nodelay ? "TCP_NODELAY" : "Nagle", median);
    qf::clean_clientlist();
    close_all(requests);
    close_all(notifications);
  }
}

}  // namespace

// ---- Sessions ----
//
// 8. The time from a resume's first byte to its SESSION line, beside a fresh pairing
//    that asks for a session, measured the same way.
// 9. notify_all to 1000 session clients of which 100 are suspended, beside 1000 live.
// 10. notify_clients to 100 of 1000 clients, beside 100 notify_client calls.

// A session client of the bench: its connections, identifier and token.
struct SessionPeer {
  int request = -1, notification = -1;
  int id = -1;
  std::string token;
};

// Reads one line a byte at a time (what follows stays queued), within 5 s.
std::string read_line(int fd) {
  std::string line;
  auto until = Clock::now() + std::chrono::seconds(5);
  while ((line.empty() || line.back() != '\n') && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    line += c;
  }
  return line;
}

// Opens both connections with "PAIR <port>" + tail; *seconds gets the time from the
// line's first byte to the first line the server writes, which is returned.
std::string open_with_line(int port, const std::string& tail, SessionPeer* peer, double* seconds) {
  peer->request = connect_to(port);
  peer->notification = connect_to(port + 1);
  std::string line = "PAIR " + std::to_string(local_port_of(peer->request)) + tail + "\n";
  auto t0 = Clock::now();
  write_all(peer->notification, line.data(), line.size());
  std::string first = read_line(peer->notification);
  *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return first;
}

bool begin_session(int port, SessionPeer* peer, double* seconds) {
  std::string first = open_with_line(port, " SESSION", peer, seconds);
  char token[33] = {};
  if (std::sscanf(first.c_str(), "SESSION %d %32s", &peer->id, token) != 2) return false;
  peer->token = token;
  return true;
}

void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void bench_sessions(int port) {
  qf::clean_clientlist();
  // -- 8. Resume against a fresh pairing.
  constexpr int kResumes = 200;
  std::vector<double> fresh, resumed;
  std::vector<SessionPeer> peers;
  bool failed = false;
  for (int k = 0; k < kResumes; ++k) {
    SessionPeer peer;
    double t = 0;
    if (!begin_session(port, &peer, &t)) failed = true;
    fresh.push_back(t);
    // Both connections drop; the client comes back at once (the server may not have
    // noticed yet: the resume takes over then).
    reset_close(peer.request);
    reset_close(peer.notification);
    SessionPeer back;
    std::string first = open_with_line(
        port, " RESUME " + std::to_string(peer.id) + " " + peer.token + " 0", &back, &t);
    if (first != "SESSION " + std::to_string(peer.id) + " " + peer.token + "\n") failed = true;
    resumed.push_back(t);
    back.id = peer.id;
    back.token = peer.token;
    peers.push_back(back);
  }
  double fresh_us = median(fresh) * 1e6, resumed_us = median(resumed) * 1e6;
  std::printf("\nSessions: the first line after a pairing line, median of %d (%s)\n", kResumes,
              kRatioHeading);
  std::printf("%-34s | %12s | %12s | %7s%s\n", "", "resume us", "fresh us", "ratio",
              failed ? "  (failures!)" : "");
  std::printf("%-34s | %12.1f | %12.1f | %7.3f\n", "RESUME line to SESSION line", resumed_us,
              fresh_us, fresh_us / resumed_us);
  add_row("resume, to its SESSION line", resumed_us, fresh_us, "us", false);
  for (SessionPeer& p : peers) {
    ::close(p.request);
    ::close(p.notification);
  }
  qf::clean_clientlist();

  // -- 9. notify_all to 1000 session clients, 100 of them suspended.
  constexpr int kClients = 1000, kSuspended = 100, kCalls = 200;
  qf::JsonEncoder body;
  qf::ini_encoder(&body);
  qf::add_string(&body, "event", "tick");
  Drain drain;
  peers.clear();
  for (int k = 0; k < kClients; ++k) {
    SessionPeer peer;
    double t = 0;
    begin_session(port, &peer, &t);
    drain.add(peer.notification);
    peers.push_back(peer);
  }
  auto time_calls = [&](auto call) {
    double best = 1e18;
    for (int repeat = 0; repeat < 3; ++repeat) {
      auto t0 = Clock::now();
      for (int i = 0; i < kCalls; ++i) call();
      best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kCalls);
    }
    return best;
  };
  double all_live = time_calls([&] { qf::notify_all("POST", "tick", &body); });
  for (int k = 0; k < kSuspended; ++k) {
    reset_close(peers[static_cast<size_t>(k) * 10].request);
    reset_close(peers[static_cast<size_t>(k) * 10].notification);
  }
  // Suspended once the server has closed its ends.
  auto until = Clock::now() + std::chrono::seconds(10);
  for (int k = 0; k < kSuspended && Clock::now() < until; ++k) {
    while (qf::get_client(peers[static_cast<size_t>(k) * 10].id)->notification->client_fd >= 0 &&
           Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double some_suspended = time_calls([&] { qf::notify_all("POST", "tick", &body); });
  std::printf("\nnotify_all to %d session clients, mean us per call over %d calls, best of 3 (%s)\n",
              kClients, kCalls, kRatioHeading);
  std::printf("%-34s | %12s | %12s | %7s\n", "", "suspended us", "all live us", "ratio");
  std::printf("%-34s | %12.1f | %12.1f | %7.3f\n", "100 suspended, against 1000 live", some_suspended,
              all_live, all_live / some_suspended);
  add_held_row("notify_all 1000, 100 suspended", some_suspended, all_live, "1000 live", "us/call");
  for (SessionPeer& p : peers) {
    if (p.id % 10 != 0 || p.id / 10 >= kSuspended) {
      ::close(p.request);
      ::close(p.notification);
    }
  }
  qf::clean_clientlist();

  // -- 10. notify_clients to 100 of 1000 plain clients, against 100 notify_client calls.
  std::vector<int> notifications;
  std::vector<int> requests;
  for (int k = 0; k < kClients; ++k) {
    requests.push_back(connect_to(port));
    notifications.push_back(connect_to(port + 1));
    std::string line = "PAIR " + std::to_string(local_port_of(requests.back())) + "\n";
    write_all(notifications.back(), line.data(), line.size());
    drain.add(notifications.back());
  }
  auto all_in = Clock::now() + std::chrono::seconds(20);
  while (qf::get_number_client() < kClients && Clock::now() < all_in)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<int> ids;
  for (int k = 0; k < kClients; k += 10) ids.push_back(k);
  double listed = time_calls([&] {
    qf::notify_clients(ids.data(), static_cast<int>(ids.size()), "POST", "tick", &body);
  });
  double loop = time_calls([&] {
    for (int id : ids) qf::notify_client(qf::get_client(id), "POST", "tick", &body);
  });
  std::printf("\nnotify_clients to %zu of %d clients, mean us per call over %d calls, best of 3 (%s)\n",
              ids.size(), kClients, kCalls, kRatioHeading);
  std::printf("%-34s | %12s | %12s | %7s\n", "", "listed us", "loop us", "ratio");
  std::printf("%-34s | %12.1f | %12.1f | %7.3f\n", "against 100 notify_client calls", listed, loop,
              loop / listed);
  add_row("notify_clients 100 of 1000", listed, loop, "us/call", false);
  qf::clean_json_encoder(&body);
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  raise_descriptor_limit();
  if (sched_getaffinity(0, sizeof all_cpus, &all_cpus) != 0) CPU_ZERO(&all_cpus);
  std::printf("cores (hardware threads): %u\n\n", std::thread::hardware_concurrency());

  qf::ini_server();
  qf::add_handler("POST", "echo", echo_handler);
  int toolkit_port = free_port_pair();
  if (toolkit_port < 0 || qf::launch_tcp_server(toolkit_port) != 1) {
    std::fprintf(stderr, "cannot start the toolkit server\n");
    return 1;
  }
  int baseline_port = start_baseline(baseline_connection);
  int pipelined_port = start_baseline(pipelined_baseline_connection);
  int batching_port = start_baseline(batching_baseline_connection);
  if (baseline_port < 0 || pipelined_port < 0 || batching_port < 0) {
    std::fprintf(stderr, "cannot start the baseline server\n");
    return 1;
  }
  auto wanted = [&](const char* section) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
      if (std::strcmp(argv[i], section) == 0) return true;
    return false;
  };
  Diagnostics diagnostics("server_bench.diagnostics");
  if (wanted("round_trips")) bench_round_trips(toolkit_port, baseline_port, seconds);
  if (wanted("pipelined")) bench_pipelined(toolkit_port, pipelined_port, batching_port, seconds);
  if (wanted("notify_all")) bench_notify_all(toolkit_port);
  if (wanted("pairing")) bench_pairing(toolkit_port);
  if (wanted("accept_rate")) bench_accept_rate(toolkit_port);
  if (wanted("departures")) bench_departures();
  if (wanted("slow_peers")) bench_slow_peers(toolkit_port);
  if (wanted("nodelay")) bench_nodelay(toolkit_port);
  if (wanted("sessions")) bench_sessions(toolkit_port);
  print_summary();
  diagnostics.report();
  return 0;
}

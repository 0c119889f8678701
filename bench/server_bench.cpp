// server_bench: load generator for the server front, all on loopback, in one run.
//
// 1. Request/reply round trips per second with p50/p99 latency for 1, 16 and 64
//    concurrent clients POSTing to an echo-style handler (reads one member, replies
//    with a small object), beside a baseline server written here: a thread per
//    connection, one read of up to 2048 bytes and one write of a reply of the same
//    size, no JSON, no registry. Prints the ratio toolkit / baseline.
// 2. Pipelined requests: one connection writes N requests at once and reads the N
//    replies, for N = 1, 16 and 64, beside a baseline server that cuts the same bytes by
//    its own delimiting (each request ends at its '}') and writes each reply as it finds
//    its request, as the toolkit's handler does.
// 3. notify_all to 250, 500 and 1000 registered clients, time per call, beside a plain
//    loop that writes the same bytes to the same sockets. Prints the ratio.
//
// Each section prints its own table; at the end a summary on standard output gives every
// case with the toolkit's figure, the baseline's, and the ratio baseline time / toolkit
// time (above 1 = toolkit faster). A new case adds its rows with add_row.
//
// Usage: server_bench [seconds per run, default 1] [section ...]
//   sections: round_trips, pipelined, notify_all (default: all of them)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json_encoder.h"
#include "json_parser.h"
#include "quillfeathers_server.h"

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

// ---- The toolkit server ----

int echo_handler(int client_id, qf::JsonParser* body) {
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
  char buffer[2048];
  const size_t reply_size = std::strlen(kReply);
  for (;;) {
    ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r <= 0) break;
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
// faster (a rate) or slower (a time).
struct Row {
  std::string name;
  double toolkit;
  double baseline;
  std::string unit;
  bool rate;
};

std::vector<Row>& summary() {
  static std::vector<Row> rows;
  return rows;
}

void add_row(const std::string& name, double toolkit, double baseline, const std::string& unit,
             bool rate) {
  summary().push_back({name, toolkit, baseline, unit, rate});
}

void print_summary() {
  std::printf(
      "\nSummary (ratio = baseline time / toolkit time, above 1 = toolkit faster)\n"
      "%-34s | %14s | %14s | %-9s | %7s\n",
      "case", "toolkit", "baseline", "unit", "ratio");
  for (const Row& r : summary()) {
    double ratio = r.rate ? r.toolkit / r.baseline : r.baseline / r.toolkit;
    std::printf("%-34s | %14.1f | %14.1f | %-9s | %7.3f\n", r.name.c_str(), r.toolkit, r.baseline,
                r.unit.c_str(), ratio);
  }
}

// ---- Round trips ----

struct RoundTrips {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  long failures = 0;
};

// `clients` threads, each on its own request connection, until the deadline.
RoundTrips measure_round_trips(const std::vector<int>& connections, double seconds) {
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
      mine.reserve(200000);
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
std::vector<int> connect_toolkit_clients(int port, int count, std::vector<int>* notifications) {
  std::vector<int> requests;
  for (int c = 0; c < count; ++c) {
    int before = qf::get_number_client();
    requests.push_back(connect_to(port));
    notifications->push_back(connect_to(port + 1));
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

void bench_round_trips(int toolkit_port, int baseline_port, double seconds) {
  std::printf(
      "Request/reply round trips (POST echo, %zu-byte request, %zu-byte reply),\n"
      "%d alternating runs of %.1f s each, best run of each side\n",
      sizeof kRequest - 1, sizeof kReply - 1, kRounds, seconds);
  std::printf("%8s | %12s %9s %9s | %13s %8s %9s | %7s\n", "clients", "toolkit rt/s", "p50 us",
              "p99 us", "baseline rt/s", "p50 us", "p99 us", "ratio");
  for (int clients : {1, 16, 64}) {
    qf::clean_clientlist();
    std::vector<int> notifications;
    std::vector<int> requests = connect_toolkit_clients(toolkit_port, clients, &notifications);
    std::vector<int> plain;
    for (int c = 0; c < clients; ++c) plain.push_back(connect_to(baseline_port));
    RoundTrips toolkit, baseline;
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      RoundTrips t = measure_round_trips(requests, seconds);
      RoundTrips b = measure_round_trips(plain, seconds);
      failures += t.failures + b.failures;
      if (t.per_second > toolkit.per_second) toolkit = t;
      if (b.per_second > baseline.per_second) baseline = b;
    }
    qf::clean_clientlist();
    close_all(requests);
    close_all(notifications);
    close_all(plain);
    std::printf("%8d | %12.0f %9.1f %9.1f | %13.0f %8.1f %9.1f | %7.3f%s\n", clients,
                toolkit.per_second, toolkit.p50_us, toolkit.p99_us, baseline.per_second,
                baseline.p50_us, baseline.p99_us, toolkit.per_second / baseline.per_second,
                failures ? "  (failures!)" : "");
    add_row("round trips, " + std::to_string(clients) + " clients", toolkit.per_second,
            baseline.per_second, "rt/s", true);
  }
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
    bool ok = true;
    for (const char* at = buffer;
         ok && (at = static_cast<const char*>(std::memchr(at, '}', buffer + r - at))) != nullptr;
         ++at)
      ok = write_all(fd, kReply, reply_size);
    if (!ok) break;
  }
  ::close(fd);
}

// Requests per second of one connection that writes `depth` requests at once, then reads
// their `depth` replies, until the deadline.
double measure_pipelined(int fd, int depth, double seconds) {
  std::string burst;
  for (int i = 0; i < depth; ++i) burst += kRequest;
  std::vector<char> buffer(65536);
  auto start = Clock::now();
  auto warm = start + std::chrono::milliseconds(200);
  auto deadline =
      warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long served = 0;
  Clock::time_point counted_from{};
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (counted_from == Clock::time_point{} && now >= warm) {
      counted_from = now;
      served = 0;
    }
    if (!write_all(fd, burst.data(), burst.size())) return 0;
    int replies = 0;
    while (replies < depth) {
      ssize_t r = ::read(fd, buffer.data(), buffer.size());
      if (r <= 0) return 0;
      for (ssize_t k = 0; k < r; ++k) replies += buffer[static_cast<size_t>(k)] == '\n';
    }
    served += depth;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - counted_from).count();
  return elapsed > 0 ? static_cast<double>(served) / elapsed : 0;
}

void bench_pipelined(int toolkit_port, int baseline_port, double seconds) {
  std::printf(
      "\nPipelined requests (one connection writes N requests at once, reads N replies),\n"
      "%d alternating runs of %.1f s each, best run of each side\n",
      kRounds, seconds);
  std::printf("%8s | %14s | %14s | %7s\n", "depth", "toolkit req/s", "baseline req/s", "ratio");
  qf::clean_clientlist();
  std::vector<int> notifications;
  std::vector<int> requests = connect_toolkit_clients(toolkit_port, 1, &notifications);
  int plain = connect_to(baseline_port);
  for (int depth : {1, 16, 64}) {
    double toolkit = 0, baseline = 0;
    for (int round = 0; round < kRounds; ++round) {
      toolkit = std::max(toolkit, measure_pipelined(requests[0], depth, seconds));
      baseline = std::max(baseline, measure_pipelined(plain, depth, seconds));
    }
    std::printf("%8d | %14.0f | %14.0f | %7.3f%s\n", depth, toolkit, baseline, toolkit / baseline,
                toolkit == 0 || baseline == 0 ? "  (failures!)" : "");
    add_row("pipelined, depth " + std::to_string(depth), toolkit, baseline, "req/s", true);
  }
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
  ::close(plain);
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

  std::printf("\nnotify_all (%zu-byte notification), mean time per call over %d calls, best of 3\n",
              message.size(), kCalls);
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
                best_toolkit / best_loop, best_toolkit / clients);
    add_row("notify_all, " + std::to_string(clients) + " clients", best_toolkit, best_loop,
            "us/call", false);
  }
  qf::clean_json_encoder(&body);
  qf::clean_clientlist();
  close_all(requests);
  close_all(notifications);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (seconds <= 0) seconds = 1.0;
  raise_descriptor_limit();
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
  if (baseline_port < 0 || pipelined_port < 0) {
    std::fprintf(stderr, "cannot start the baseline server\n");
    return 1;
  }
  auto wanted = [&](const char* section) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
      if (std::strcmp(argv[i], section) == 0) return true;
    return false;
  };
  if (wanted("round_trips")) bench_round_trips(toolkit_port, baseline_port, seconds);
  if (wanted("pipelined")) bench_pipelined(toolkit_port, pipelined_port, seconds);
  if (wanted("notify_all")) bench_notify_all(toolkit_port);
  print_summary();
  return 0;
}

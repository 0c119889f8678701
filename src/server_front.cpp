// server_front: one ServerFront object, made on first use and never destroyed (detached
// threads may reach it while the process exits), owns the tables' lock and the list of
// running servers. Stopping a server waits for its thread's end, then releases it.
#include "internal/server_front.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "internal/acceptor.h"
#include "quillfeathers_server.h"  // declares the stop calls defined here
#include "internal/seams.h"

namespace qf {

namespace {

struct Running {
  Running(const void* k, Acceptor* a, ServerSocket* e) : key(k), acceptor(a), endpoint(e) {}
  const void* key;  // acceptor: the pair its thread is given; responder: its endpoint
  Acceptor* acceptor;
  ServerSocket* endpoint;
  std::atomic<bool> stopping{false};
  bool ended = false;  // ServerFront::lock
};

struct ServerFront {
  std::shared_mutex tables_lock;  // guards `get` and `post`
  // Guards `running` and each entry's `ended`; never held while a server is stopped.
  std::mutex lock;
  std::condition_variable ended;
  std::vector<Running*> running;
};

ServerFront& front() {
  static ServerFront* f = new ServerFront;
  return *f;
}

Running* find(ServerFront& f, const void* key) {
  auto it = std::find_if(f.running.begin(), f.running.end(), [key](Running* r) { return r->key == key; });
  return it == f.running.end() ? nullptr : *it;
}

// Marks one running server that matches as stopping and gives it; it stays listed
// until it has stopped. Null when there is none.
template <typename Match>
Running* take(Match match) {
  ServerFront& f = front();
  std::lock_guard guard(f.lock);
  auto it = std::find_if(f.running.begin(), f.running.end(),
                         [&](Running* r) { return !r->stopping && match(r); });
  if (it == f.running.end()) return nullptr;
  (*it)->stopping = true;
  return *it;
}

// Lists a server; 0 when there was no memory for its entry or its place in the list.
int adopt(Running* r) {
  if (r == nullptr) return 0;
  ServerFront& f = front();
  std::lock_guard guard(f.lock);
  try {
    f.running.push_back(r);
  } catch (const std::bad_alloc&) {
    delete r;
    return 0;
  }
  return 1;
}

void forget(Running* r) {
  ServerFront& f = front();
  {
    std::lock_guard guard(f.lock);
    f.running.erase(std::find(f.running.begin(), f.running.end(), r));
  }
  delete r;
}

void stop(Running* r) {
  if (r->acceptor != nullptr) {
    acceptor_stop(r->acceptor);  // waits for the thread itself
  } else {
    ::shutdown(r->endpoint->fd, SHUT_RDWR);  // wakes the waiting receive
    ServerFront& f = front();
    {
      std::unique_lock guard(f.lock);
      f.ended.wait(guard, [r] { return r->ended; });
    }
    server_close(r->endpoint);
  }
  forget(r);
}

void mark_ended(const void* key) {
  ServerFront& f = front();
  std::lock_guard guard(f.lock);
  if (Running* r = find(f, key)) r->ended = true;
  f.ended.notify_all();
}

}  // namespace

std::shared_mutex& handler_tables_lock() {
  return front().tables_lock;
}

int front_adopt_acceptor(Acceptor* acceptor, const void* pair) {
  return adopt(seams::make<Running>(pair, acceptor, nullptr));
}

int front_disown_acceptor(Acceptor* acceptor) {
  Running* r = take([acceptor](Running* x) { return x->acceptor == acceptor; });
  if (r == nullptr) return 0;
  forget(r);
  return 1;
}

Acceptor* front_acceptor_of(const void* pair) {
  ServerFront& f = front();
  std::lock_guard guard(f.lock);
  Running* r = find(f, pair);
  return r != nullptr ? r->acceptor : nullptr;
}

int front_adopt_responder(ServerSocket* endpoint) {
  return adopt(seams::make<Running>(endpoint, nullptr, endpoint));
}

bool front_stopping(const void* key) {
  ServerFront& f = front();
  std::lock_guard guard(f.lock);
  Running* r = find(f, key);
  return r == nullptr || r->stopping;
}

int front_disown_responder(ServerSocket* endpoint) {
  Running* r = take([endpoint](Running* x) { return x->endpoint == endpoint; });
  if (r == nullptr) return 0;
  forget(r);
  return 1;
}

void front_responder_ended(const ServerSocket* endpoint) {
  mark_ended(endpoint);
}

int stop_tcp_server(int port) {
  Running* r = take([port](Running* x) { return x->acceptor != nullptr && acceptor_port(x->acceptor) == port; });
  if (r == nullptr) return 0;
  stop(r);
  return 1;
}

int stop_udp_server(int port) {
  Running* r = take([port](Running* x) {
    return x->acceptor == nullptr && ntohs(x->endpoint->addr.sin_port) == port;
  });
  if (r == nullptr) return 0;
  stop(r);
  return 1;
}

void stop_servers() {
  while (Running* r = take([](Running*) { return true; })) stop(r);
}

}  // namespace qf

// client: the registry, an array of nodes indexed by identifier beside a map from
// record to node, so that both kinds of lookup are O(1).
//
// Lifetime: a node is held by the registry and, while it runs, by its client thread
// (client_attach). Removal only marks the node and closes its connections; the node
// and its endpoint copies are released when the last holder lets go, which is at the
// earliest clean_clientlist. A Client* handed out therefore never dangles before then.
#include "client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "request_reader.h"

namespace qf {

namespace {

struct ClientNode {
  Client client{};
  // Set once, under Registry::lock; read without it by the client's own thread.
  std::atomic<bool> removed{false};
  int holders = 1;  // the registry, plus an attached client thread; Registry::lock

  // Guards client.request->client_fd, every send on the request connection and
  // `readers`. A receive does not hold it while it waits; it counts itself instead.
  std::mutex request_lock;
  std::condition_variable reader_done;
  int readers = 0;
  // Guards client.notification->client_fd and every send on the notification connection.
  std::mutex notification_lock;
  // Made and used by the thread that serves the client; released with the node.
  std::unique_ptr<RequestReader> reader;
};

// The registry lock is never held while a per-client lock is taken, nor the reverse.
struct Registry {
  std::shared_mutex lock;          // guards everything below and each node's `holders`
  std::vector<ClientNode*> clist;  // position == identifier
  std::unordered_map<const Client*, ClientNode*> nodes;  // every node still allocated
  int id = 0;                                            // identifier of the next client
};

// Never destroyed: detached client threads may still reach it while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

ClientNode* find_node(Registry& r, const Client* client) {
  auto it = r.nodes.find(client);
  return it == r.nodes.end() ? nullptr : it->second;
}

// The node the calling client thread holds (client_attach), if any. Its own requests
// and replies, the bulk of all traffic, then find their node without the registry lock.
thread_local ClientNode* attached = nullptr;

ClientNode* node_of(const Client* client) {
  if (attached != nullptr && &attached->client == client) return attached;
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return find_node(r, client);
}

// With the registry lock held: drops one hold, releasing the node with the last one.
void let_go(Registry& r, ClientNode* node) {
  if (--node->holders > 0) return;
  r.nodes.erase(&node->client);
  std::free(node->client.request);
  std::free(node->client.notification);
  delete node;
}

// Closes both connections of a node its caller has just marked removed (so no one else
// closes them). Shutting down first wakes a receive or a send blocked on them, so the
// locks below are had at once; the descriptors are closed only when no receive still
// uses them, and never reused under a thread that holds the old number.
void close_connections(ClientNode* node) {
  ServerSocket* request = node->client.request;
  ServerSocket* notification = node->client.notification;
  if (request->client_fd >= 0) ::shutdown(request->client_fd, SHUT_RDWR);
  if (notification->client_fd >= 0) ::shutdown(notification->client_fd, SHUT_RDWR);
  {
    std::unique_lock guard(node->request_lock);
    node->reader_done.wait(guard, [node] { return node->readers == 0; });
    if (request->client_fd >= 0) server_close_client(request);
    request->client_fd = -1;
  }
  std::lock_guard guard(node->notification_lock);
  if (notification->client_fd >= 0) server_close_client(notification);
  notification->client_fd = -1;
}

// Marks the node removed and closes it, unless someone already did. The extra hold
// keeps the node alive while its connections close.
void remove_node(Registry& r, ClientNode* node, std::unique_lock<std::shared_mutex>& guard) {
  if (node == nullptr || node->removed) return;
  node->removed = true;
  ++node->holders;
  guard.unlock();
  close_connections(node);
  guard.lock();
  let_go(r, node);
}

int send_locked(ServerSocket* endpoint, std::mutex& lock, const char* text) {
  std::lock_guard guard(lock);
  if (endpoint->client_fd < 0) {  // closed by a removal
    serrno = 5;
    return 0;
  }
  return endpoint->send(endpoint, text);
}

}  // namespace

int add_client(ServerSocket* request, ServerSocket* notification) {
  if (request == nullptr || notification == nullptr) return -1;
  auto* node = new (std::nothrow) ClientNode;
  if (node == nullptr) return -1;
  node->client.request = server_clone(request);
  node->client.notification = server_clone(notification);
  if (node->client.request == nullptr || node->client.notification == nullptr) {
    std::free(node->client.request);
    std::free(node->client.notification);
    delete node;
    return -1;
  }
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  try {
    if (r.clist.size() == r.clist.capacity()) r.clist.reserve(2 * r.clist.size() + 16);
    r.nodes.emplace(&node->client, node);
  } catch (const std::bad_alloc&) {
    r.nodes.erase(&node->client);
    std::free(node->client.request);
    std::free(node->client.notification);
    delete node;
    return -1;
  }
  node->client.id = r.id++;
  r.clist.push_back(node);  // capacity reserved above: cannot throw
  return node->client.id;
}

Client* get_client(int id) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.clist.size()) return nullptr;
  ClientNode* node = r.clist[static_cast<std::size_t>(id)];
  return node->removed ? nullptr : &node->client;
}

void remove_client(int id) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.clist.size()) return;
  remove_node(r, r.clist[static_cast<std::size_t>(id)], guard);
}

void clean_clientlist() {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  std::vector<ClientNode*> taken;
  taken.swap(r.clist);
  // Identifiers are positions: an emptied registry starts again at 0.
  r.id = 0;
  for (ClientNode* node : taken) remove_node(r, node, guard);
  for (ClientNode* node : taken) let_go(r, node);  // the registry's own hold
}

int get_number_client() {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  return static_cast<int>(r.clist.size());
}

int client_send_request(Client* client, const char* text) {
  if (client == nullptr || client->request == nullptr) return 0;
  ClientNode* node = node_of(client);
  if (node == nullptr) return client->request->send(client->request, text);
  return send_locked(client->request, node->request_lock, text);
}

int client_send_notification(Client* client, const char* text) {
  if (client == nullptr || client->notification == nullptr) return 0;
  ClientNode* node = node_of(client);
  if (node == nullptr) return client->notification->send(client->notification, text);
  return send_locked(client->notification, node->notification_lock, text);
}

ssize_t client_receive_request(Client* client, char* buffer, std::size_t length) {
  ClientNode* node = node_of(client);
  if (node == nullptr) return client->request->receive(client->request, buffer, length);
  ServerSocket endpoint;  // a copy, so the wait needs no lock on the record
  {
    std::lock_guard guard(node->request_lock);
    if (client->request->client_fd < 0) {  // closed by a removal
      std::memset(buffer, 0, length);
      serrno = 4;
      return -1;
    }
    endpoint = *client->request;
    ++node->readers;
  }
  ssize_t got = endpoint.receive(&endpoint, buffer, length);
  std::lock_guard guard(node->request_lock);
  --node->readers;
  node->reader_done.notify_all();
  return got;
}

namespace {

// poll(2) for input, restarted after a signal with the time that is left.
int poll_readable(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return 1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    timeout_ms = left > 0 ? static_cast<int>(left) : 0;
  }
}

}  // namespace

int client_wait_request(Client* client, int timeout_ms) {
  ClientNode* node = node_of(client);
  if (node == nullptr) return poll_readable(client->request->client_fd, timeout_ms);
  int fd;
  {
    std::lock_guard guard(node->request_lock);
    if (client->request->client_fd < 0) {  // closed by a removal
      serrno = 4;
      return -1;
    }
    fd = client->request->client_fd;
    ++node->readers;
  }
  int ready = poll_readable(fd, timeout_ms);
  std::lock_guard guard(node->request_lock);
  --node->readers;
  node->reader_done.notify_all();
  return ready;
}

void client_hold_replies(Client* client, bool hold) {
  ClientNode* node = node_of(client);
  int on = hold ? 1 : 0;
  if (node == nullptr) {
    ::setsockopt(client->request->client_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    return;
  }
  std::lock_guard guard(node->request_lock);
  if (client->request->client_fd >= 0)
    ::setsockopt(client->request->client_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

RequestReader* client_request_reader(Client* client) {
  ClientNode* node = client != nullptr ? node_of(client) : nullptr;
  if (node == nullptr) return nullptr;
  if (node->reader == nullptr) {
    node->reader.reset(new (std::nothrow) RequestReader);
    // Pipelined requests get their replies one after another; Nagle would hold each
    // behind the acknowledgement of the one before (a socket pair refuses: no matter).
    std::lock_guard guard(node->request_lock);
    int one = 1;
    if (client->request->client_fd >= 0)
      ::setsockopt(client->request->client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return node->reader.get();
}

bool client_removed(const Client* client) {
  ClientNode* node = node_of(client);
  return node != nullptr && node->removed;
}

void client_remove(Client* client) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  remove_node(r, find_node(r, client), guard);
}

Client* client_attach(int id) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (id < 0 || static_cast<std::size_t>(id) >= r.clist.size()) return nullptr;
  ClientNode* node = r.clist[static_cast<std::size_t>(id)];
  if (node->removed) return nullptr;
  ++node->holders;
  attached = node;
  return &node->client;
}

void client_detach(Client* client) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  ClientNode* node = find_node(r, client);
  if (node == nullptr) return;
  if (attached == node) attached = nullptr;
  let_go(r, node);
}

}  // namespace qf

// server_support: the server side of the test kit, built on testkit.h: endpoint
// records (bound on fresh ports, or wrapping a connection), the expected diagnostic
// lines of the server front, small handlers, the fixtures of the server-front suites (a
// reset registry and handler tables, clients made of socket pairs, an acceptor on fresh
// loopback ports facing testkit's raw-socket peers), and the front and discovery
// responder run in-process for the client suites.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillfeathers_server.h"
#include "server_settings.h"
#include "server_tcp.h"
#include "server_udp.h"
#include "testkit.h"

namespace qf::servertest {

using testkit::Peer;

inline const std::string kErrorReply = testkit::kBadRequest + "\n";

// "Erreur dans le fichier quillfeathers_server ligne <n>, <message>\n"
inline std::string line(int number, const std::string& message) {
  return "Erreur dans le fichier quillfeathers_server ligne " + std::to_string(number) + ", " +
         message + "\n";
}
// The same with the endpoint status message.
inline std::string status_line(int number, const std::string& message, const std::string& status) {
  return "Erreur dans le fichier quillfeathers_server ligne " + std::to_string(number) + ", " +
         message + " : " + status + "\n";
}

// The quillfeathers_server line numbers found in captured text, in order.
inline std::vector<int> front_lines(const std::string& text) {
  std::vector<int> numbers;
  const std::string prefix = "Erreur dans le fichier quillfeathers_server ligne ";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    numbers.push_back(std::atoi(text.c_str() + at + prefix.size()));
  return numbers;
}

// A stream endpoint record whose connection is fd, with the real stream operations;
// what add_client copies from after an accept.
inline ServerSocket stream_endpoint(int fd) {
  ServerSocket s{};
  s.type = SERV_TCP;
  s.fd = -1;
  s.client_fd = fd;
  s.client_len = sizeof(sockaddr_in);
  s.bind = server_bind_tcp;
  s.receive = server_receive_tcp;
  s.send = server_send_tcp;
  s.accept = server_accept_tcp;
  return s;
}

// An endpoint of `type` (SERV_TCP: listening, SERV_UDP: bound) on a port picked now;
// *port is that port. The port can be taken between the pick and the bind, so a few
// fresh ports are tried, each failed bind kept off descriptor 2. port_of maps the
// picked port to the argument given to bind. Null when no port could be bound.
inline ServerSocket* bound_endpoint(int type, int* port, int (*port_of)(int) = nullptr) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    ServerSocket* s = type == SERV_TCP ? server_create_tcp() : server_create_udp();
    if (s == nullptr) return nullptr;
    int p = type == SERV_TCP ? testkit::free_tcp_port() : testkit::free_udp_port();
    testkit::CaptureFd quiet(2);
    if (s->bind(s, port_of ? port_of(p) : p)) {  // a failed bind released s
      *port = p;
      return s;
    }
  }
  return nullptr;
}

// Replies {"<key>": value}; send_client's result.
inline int reply_integer(int client_id, const char* key, int value) {
  JsonEncoder reply;
  ini_encoder(&reply);
  add_integer(&reply, key, value);
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent;
}

// What has come to peer so far on one connection of a live client, read up to a marker
// that goes after it through the public calls on the same connection: a reply
// {"end": 1}, or the notification "END mark" with an empty object.
inline std::string sent_so_far(int client_id, int peer, bool notification) {
  std::string marker;
  if (notification) {
    JsonEncoder empty;
    ini_encoder(&empty);
    EXPECT_EQ(notify_client(get_client(client_id), "END", "mark", &empty), 1);
    clean_json_encoder(&empty);
    marker = "END mark\n{}\n";
  } else {
    EXPECT_EQ(reply_integer(client_id, "end", 1), 1);
    marker = "{\"end\": 1}\n";
  }
  std::string got = testkit::recv_until(peer, marker);
  if (got.size() < marker.size() ||
      got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
    ADD_FAILURE() << "no marker after: " << got;
    return got;
  }
  return got.substr(0, got.size() - marker.size());
}

// {"pong": 1}, the answer of the fixtures' own resource.
inline int ping_handler(int client_id, JsonParser*) {
  return reply_integer(client_id, "pong", 1) ? 1 : -1;
}
inline const std::string kPingRequest = "POST ping\n{}";
inline const std::string kPingReply = "{\"pong\": 1}\n";

// {"id": <the caller's identifier>}.
inline int whoami_handler(int client_id, JsonParser*) {
  return reply_integer(client_id, "id", client_id) ? 1 : -1;
}

// notify_all of "EVENT tick\n{"n": <n>}\n", the sessions suites' notification.
inline int notify_tick(int n) {
  JsonEncoder e;
  ini_encoder(&e);
  add_integer(&e, "n", n);
  int sent = notify_all("EVENT", "tick", &e);
  clean_json_encoder(&e);
  return sent;
}
inline std::string tick(int n) {
  return "EVENT tick\n{\"n\": " + std::to_string(n) + "}\n";
}

// Every test starts and ends with an empty registry, empty tables and the default
// settings. Descriptors the test hands to own() are closed after the registry is torn
// down, so client threads end quietly instead of reporting their client's departure
// into the next test.
class ServerFront : public ::testing::Test {
 protected:
  void SetUp() override {
    clean_clientlist();
    ini_server();
    reset_server_settings();
  }
  void TearDown() override {
    clean_clientlist();
    ini_server();
    for (int fd : owned_) testkit::close_fd(fd);
    owned_.clear();
    reset_server_settings();
  }
  int own(int fd) {
    owned_.push_back(fd);
    return fd;
  }
  // Closes an owned descriptor now (a peer that goes away during the test).
  void close_now(int fd) {
    for (int& owned : owned_) {
      if (owned == fd) {
        testkit::close_fd(fd);
        owned = -1;
      }
    }
  }

  // A registered client whose connections are socket pairs; *request_peer and
  // *notification_peer receive the far ends. No thread serves it.
  int add_pair_client(int* request_peer, int* notification_peer) {
    int rq[2], nt[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, rq) != 0) return -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, nt) != 0) return -1;
    *request_peer = own(rq[1]);
    *notification_peer = own(nt[1]);
    ServerSocket request = stream_endpoint(rq[0]);
    ServerSocket notification = stream_endpoint(nt[0]);
    return add_client(&request, &notification);
  }

 private:
  std::vector<int> owned_;
};

// An acceptor on fresh ports, with the POST resource "ping" answering kPingReply.
class TcpServerFront : public ServerFront {
 protected:
  void SetUp() override {
    ServerFront::SetUp();
    add_handler("POST", "ping", ping_handler);
    port_ = testkit::free_tcp_port_pair();
    ASSERT_GT(port_, 0);
    ASSERT_EQ(launch_tcp_server(port_), 1);
  }
  // The acceptor goes with its test: no thread or port is left for the next one.
  void TearDown() override {
    if (port_ > 0) stop_tcp_server(port_);
    ServerFront::TearDown();  // the settings too
  }

  // Connects request then notification, waits for the registration and for the
  // client thread to serve a first request; the peer's id is its position.
  Peer connect_peer() {
    Peer peer;
    int before = get_number_client();
    peer.request = own(testkit::tcp_connect(port_));
    peer.notification = own(testkit::tcp_connect(port_ + 1));
    EXPECT_GE(peer.request, 0);
    EXPECT_GE(peer.notification, 0);
    EXPECT_TRUE(testkit::wait_until([&] { return get_number_client() > before; }));
    peer.id = before;
    EXPECT_EQ(testkit::ask(peer, kPingRequest), kPingReply);
    return peer;
  }

  int port_ = -1;
};

// {"got": <the body's n>} for POST echo, {"top": 42} for GET scores: what the client
// suites ask of InProcessServer.
inline int echo_got_handler(int client_id, JsonParser* body) {
  return reply_integer(client_id, "got", get_integer(body, "n")) ? 1 : -1;
}
inline int scores_handler(int client_id, JsonParser*) {
  return reply_integer(client_id, "top", 42) ? 1 : -1;
}

// The server front on fresh ports with POST echo and GET scores, for the client suites
// (a suite may register more resources); stopped, its clients removed, with its test.
struct InProcessServer {
  int port = testkit::free_tcp_port_pair();
  bool ready = false;
  InProcessServer() {
    add_handler("POST", "echo", echo_got_handler);
    add_get_handler("scores", scores_handler);
    testkit::CaptureFd quiet(2);  // a lost race for the ports reports its bind failure
    ready = port > 0 && launch_tcp_server(port) == 1;
  }
  ~InProcessServer() {
    if (ready) stop_tcp_server(port);
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
};

// A discovery responder on a fresh port, stopped with its test.
struct InProcessResponder {
  int port = testkit::free_udp_port();
  bool ready = port > 0 && launch_udp_server(port) == 1;
  InProcessResponder() = default;
  ~InProcessResponder() {
    if (ready) stop_udp_server(port);
  }
  InProcessResponder(const InProcessResponder&) = delete;
  InProcessResponder& operator=(const InProcessResponder&) = delete;
};

}  // namespace qf::servertest

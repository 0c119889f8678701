// server_support: the small worlds of the server-front suites: a reset registry and
// handler tables, clients made of socket pairs (no acceptor), and an in-process server
// on fresh loopback ports with raw-socket peers.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quillfeathers_server.h"
#include "server_settings.h"
#include "testkit.h"

namespace qf::servertest {

inline const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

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

// A raw-socket client of an in-process server.
struct Peer {
  int id = -1;
  int request = -1;
  int notification = -1;
};

// The pairing line of a notification connection for the request connection fd.
inline std::string pairing_line(int request_fd) {
  return "PAIR " + std::to_string(testkit::local_port(request_fd)) + "\n";
}

// Request connection, then notification connection with its pairing line, on loopback.
inline Peer connect_with_line(int port) {
  Peer p;
  p.request = testkit::tcp_connect(port);
  p.notification = testkit::tcp_connect(port + 1);
  if (p.request >= 0 && p.notification >= 0 && !testkit::send_all(p.notification, pairing_line(p.request))) {
    testkit::close_fd(p.notification);
    p.notification = -1;
  }
  return p;
}

inline int ping_handler(int client_id, JsonParser*) {
  JsonEncoder reply;
  ini_encoder(&reply);
  add_integer(&reply, "pong", 1);
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 1 : -1;
}
inline const std::string kPingRequest = "POST ping\n{}";
inline const std::string kPingReply = "{\"pong\": 1}\n";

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
    EXPECT_EQ(exchange(peer, kPingRequest), kPingReply);
    return peer;
  }

  // Sends one request and reads up to the first line feed of the answer.
  static std::string exchange(const Peer& peer, const std::string& request) {
    if (!testkit::send_all(peer.request, request)) return "<send failed>";
    return testkit::recv_until(peer.request, "\n");
  }

  int port_ = -1;
};

}  // namespace qf::servertest

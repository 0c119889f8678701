// Many clients at once: request round trips from dozens of clients while other threads
// notify everyone and short-lived clients come and go. Every reply must be exactly
// right, every notification whole, and the server must go on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillfeathers_server.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using servertest::kPingReply;
using servertest::kPingRequest;
using servertest::TcpServerFront;
using testkit::ask;
using testkit::Peer;

constexpr int kClients = 32;
constexpr int kRoundTrips = 50;
constexpr int kNotifyRounds = 60;
constexpr int kChurners = 16;
const std::string kPad(600, 'z');

std::string expected_reply(int c, int i) {
  return "{\"c\": " + std::to_string(c) + ", \"i\": " + std::to_string(i) +
         ", \"sum\": " + std::to_string(c + i) + "}\n";
}
std::string notification(const std::string& resource, int round) {
  return "POST " + resource + "\n{\"round\": " + std::to_string(round) + ", \"pad\": \"" + kPad +
         "\"}\n";
}

// Replies {"c": c, "i": i, "sum": c + i}.
int work_handler(int client_id, JsonParser* body) {
  int c = get_integer(body, "c"), i = get_integer(body, "i");
  JsonEncoder reply;
  ini_encoder(&reply);
  add_integer(&reply, "c", c);
  add_integer(&reply, "i", i);
  add_integer(&reply, "sum", c + i);
  int sent = send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return sent ? 1 : -1;
}

// Checks a notification stream: only whole messages, each notifier's rounds rising.
// Gives the count of messages, or -1 at the first malformed byte.
int check_notifications(const std::string& stream) {
  int last[2] = {-1, -1};
  const char* resources[2] = {"tickA", "tickB"};
  size_t at = 0;
  int messages = 0;
  while (at < stream.size()) {
    int which = stream.compare(at, 11, "POST tickA\n") == 0   ? 0
                : stream.compare(at, 11, "POST tickB\n") == 0 ? 1
                                                              : -1;
    if (which < 0) return -1;
    int round = std::atoi(stream.c_str() + at + 11 + 10);  // after {"round":
    if (round <= last[which]) return -1;
    std::string expected = notification(resources[which], round);
    if (stream.compare(at, expected.size(), expected) != 0) return -1;
    last[which] = round;
    at += expected.size();
    ++messages;
  }
  return messages;
}

class Stress : public TcpServerFront {
 protected:
  void SetUp() override {
    TcpServerFront::SetUp();
    add_handler("POST", "work", work_handler);
  }

  // Every client sends the pairing line: clients of one address that connect close
  // together are told apart by it alone.
  Peer connect_serialised() {
    std::lock_guard guard(connect_lock_);
    return testkit::connect_with_line(port_);
  }

  std::mutex connect_lock_;
};

TEST_F(Stress, ManyClientsRequestsNotificationsAndChurn) {
  testkit::CaptureFd err(2);  // churners leave failed requests behind
  std::vector<Peer> peers(kClients);
  std::vector<std::string> streams(kClients);
  std::atomic<int> wrong_replies{0}, connect_failures{0};
  std::vector<std::thread> readers, workers;

  for (int c = 0; c < kClients; ++c) {
    peers[c] = connect_serialised();
    if (peers[c].request < 0 || peers[c].notification < 0) {
      ++connect_failures;
      continue;
    }
    own(peers[c].request);
    own(peers[c].notification);
    readers.emplace_back([&, c] { streams[c] = testkit::recv_all(peers[c].notification, 60000); });
  }
  ASSERT_EQ(connect_failures.load(), 0);

  for (int c = 0; c < kClients; ++c) {
    workers.emplace_back([&, c] {
      for (int i = 0; i < kRoundTrips; ++i) {
        std::string request =
            "POST work\n{\"c\": " + std::to_string(c) + ", \"i\": " + std::to_string(i) + "}";
        if (!testkit::send_all(peers[c].request, request) ||
            testkit::recv_until(peers[c].request, "\n", 1, 20000) != expected_reply(c, i))
          ++wrong_replies;
      }
    });
  }
  std::vector<std::thread> notifiers;
  for (const char* resource : {"tickA", "tickB"}) {
    notifiers.emplace_back([resource] {
      for (int round = 0; round < kNotifyRounds; ++round) {
        JsonEncoder body;
        ini_encoder(&body);
        add_integer(&body, "round", round);
        add_string(&body, "pad", kPad.c_str());
        notify_all("POST", resource, &body);
        clean_json_encoder(&body);
      }
    });
  }
  std::thread churner([&] {
    for (int k = 0; k < kChurners; ++k) {
      Peer p = connect_serialised();
      if (p.request >= 0) {
        if (k % 2 == 0) {
          testkit::send_all(p.request, kPingRequest);
          testkit::recv_until(p.request, "\n", 1, 5000);
        }
      }
      testkit::close_fd(p.request);
      testkit::close_fd(p.notification);
    }
  });

  for (auto& w : workers) w.join();
  for (auto& n : notifiers) n.join();
  churner.join();
  EXPECT_EQ(wrong_replies.load(), 0);

  clean_clientlist();  // closes every connection: the readers see the end
  for (auto& r : readers) r.join();
  int received = 0;
  for (int c = 0; c < kClients; ++c) {
    int messages = check_notifications(streams[c]);
    EXPECT_GE(messages, 0) << "client " << c << " got a malformed notification stream";
    received += messages;
  }
  EXPECT_GT(received, 0);

  // The server survives and serves a new client.
  Peer after = connect_peer();
  EXPECT_EQ(ask(after, kPingRequest), kPingReply);
  clean_clientlist();

  // Diagnostics from many threads never mix: every line is one whole line.
  std::string lines = err.text();
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(lines.compare(at, 23, "Erreur dans le fichier "), 0) << lines.substr(at, end - at);
    at = end + 1;
  }
}

}  // namespace
}  // namespace qf

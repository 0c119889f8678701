// Request handling: one request read, dispatched and answered; the failing steps with
// their lines and error reply; the failure counter of the client thread; a client's
// departure; launch failures. How the stream is cut into requests is
// test_request_stream's; acceptance and pairing are test_acceptor's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_parser.h"
#include "quillfeathers_server.h"
#include "internal/registry.h"
#include "internal/request_reader.h"
#include "internal/seams.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using qf::testkit::DescriptorLimit;
using servertest::front_lines;
using servertest::kErrorReply;
using servertest::kPingReply;
using servertest::kPingRequest;
using servertest::line;
using servertest::reply_integer;
using servertest::ServerFront;
using servertest::status_line;
using servertest::TcpServerFront;
using servertest::whoami_handler;
using testkit::ask;
using testkit::Peer;

// What the handlers saw; they run on client threads.
struct Seen {
  int client_id;
  bool had_body;
  int n;
};
std::mutex seen_lock;
std::vector<Seen> seen;

void record(int client_id, JsonParser* body) {
  std::lock_guard guard(seen_lock);
  seen.push_back({client_id, body != nullptr, body != nullptr ? get_integer(body, "n") : 0});
}
std::vector<Seen> take_seen() {
  std::lock_guard guard(seen_lock);
  std::vector<Seen> out;
  out.swap(seen);
  return out;
}

// Replies {"n": <the body's n>}.
int echo_handler(int client_id, JsonParser* body) {
  record(client_id, body);
  reply_integer(client_id, "n", body != nullptr ? get_integer(body, "n") : -1);
  return 1;
}
// Replies, then reports failure.
int failing_handler(int client_id, JsonParser* body) {
  record(client_id, body);
  reply_integer(client_id, "partial", 1);
  return -1;
}
// Serves without sending anything.
int quiet_handler(int client_id, JsonParser* body) {
  record(client_id, body);
  return 0;
}
// A GET handler: replies {"n": 1 when it got no body}.
int status_handler(int client_id, JsonParser* body) {
  record(client_id, body);
  reply_integer(client_id, "n", body == nullptr ? 1 : 0);
  return 1;
}

void register_handlers() {
  add_handler("POST", "echo", echo_handler);
  add_handler("POST", "fail", failing_handler);
  add_handler("POST", "quiet", quiet_handler);
  add_handler("POST", "whoami", whoami_handler);
}

// ---- One request, read on the test's own thread (no client thread) ----

class OneRequest : public ServerFront {
 protected:
  void SetUp() override {
    ServerFront::SetUp();
    // An unfinished request is served as it stands once the connection is this silent.
    set_request_silence_ms(50);
    register_handlers();
    take_seen();
    id = add_pair_client(&peer, &notification_peer);
    ASSERT_GE(id, 0);
    client = get_client(id);
  }

  // Sends the request, serves it, and gives receive_client's result; the lines it
  // wrote go to *lines.
  int serve(const std::string& request, std::string* lines) {
    EXPECT_TRUE(testkit::send_all(peer, request));
    testkit::CaptureFd err(2);
    int result = receive_client(client);
    *lines = err.text();
    return result;
  }
  // What has come back on the request connection, up to a marker sent after it.
  std::string answer() { return servertest::sent_so_far(id, peer, false); }

  int id = -1;
  int peer = -1;
  int notification_peer = -1;
  Client* client = nullptr;
};

TEST_F(OneRequest, PostIsDispatchedWithItsBody) {
  std::string lines;
  EXPECT_EQ(serve("POST echo\n{\"n\": 42}", &lines), 1);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(answer(), "{\"n\": 42}\n");
  std::vector<Seen> calls = take_seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].client_id, id);
  EXPECT_TRUE(calls[0].had_body);
  EXPECT_EQ(calls[0].n, 42);
}

TEST_F(OneRequest, SuccessSendsNothingOfItsOwn) {
  std::string lines;
  EXPECT_EQ(serve("POST quiet\n{\"n\": 1}", &lines), 1);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(answer(), "");
}

// The object is cut by its braces, NUL bytes included; the reader gets it up to the NUL.
TEST_F(OneRequest, PostBodyEndsAtTheFirstNulByte) {
  const std::string requests[] = {
      std::string("POST echo\n{\"n\": 4, \"s\": \"a\"\0junk}", 32),
      std::string("POST echo\n{\"n\": 4, \"o\": {\0\"n\": 5}}", 33),
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::string lines;
    EXPECT_EQ(serve(request, &lines), 1);
    EXPECT_EQ(lines, "");
    EXPECT_EQ(answer(), "{\"n\": 4}\n");
  }
}

TEST_F(OneRequest, BytesOneToFourOfAPostAreNotExamined) {
  std::string lines;
  EXPECT_EQ(serve("Pxyz!echo\n{\"n\": 3}", &lines), 1);
  EXPECT_EQ(answer(), "{\"n\": 3}\n");
}

TEST_F(OneRequest, FailingRequestsWriteTheirLineAndGetTheErrorReply) {
  add_get_handler("status", status_handler);
  struct Case {
    std::string request;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"post echo\n{\"n\": 1}", 226, "Methode incorrect"},
      {"XPOST echo\n{}", 226, "Methode incorrect"},
      {"{\"n\": 1}\n", 226, "Methode incorrect"},
      {"POST \n{\"n\": 1}", 236, "Aucune ressource demandée"},
      {"POST ", 236, "Aucune ressource demandée"},
      {"POST", 236, "Aucune ressource demandée"},
      {"P", 236, "Aucune ressource demandée"},
      {"G", 236, "Aucune ressource demandée"},
      {"GET \n", 236, "Aucune ressource demandée"},
      {"GET\n", 236, "Aucune ressource demandée"},
      {"POST\n{\"n\": 1}", 236, "Aucune ressource demandée"},
      {std::string("GET \0status\n", 12), 236, "Aucune ressource demandée"},
      {"POST echo", 246, "Absence de parametre en POST"},
      {std::string("POST echo\0\n{}", 13), 246, "Absence de parametre en POST"},
      {"POST echo\n{\"n\": null}", 253, "Impossible de parser le JSON"},
      {"POST echo\n{\"n\": 1", 253, "Impossible de parser le JSON"},
      {"POST echo\n\"n\": null\n", 253, "Impossible de parser le JSON"},
      {"POST echo\r\n{\"n\": 1}", 262, "Impossible d'executer le callback"},
      {"POST Echo\n{\"n\": 1}", 262, "Impossible d'executer le callback"},
      {"POST missing\n{}", 262, "Impossible d'executer le callback"},
      {"GET echo\n", 262, "Impossible d'executer le callback"},
      {"GET status\r\n", 262, "Impossible d'executer le callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string lines;
    EXPECT_EQ(serve(c.request, &lines), 0);
    EXPECT_EQ(lines, line(c.line, c.message));
    EXPECT_EQ(answer(), kErrorReply);
  }
  EXPECT_TRUE(take_seen().empty());
}

TEST_F(OneRequest, HandlerFailureIsAnsweredAfterItsOwnReply) {
  std::string lines;
  EXPECT_EQ(serve("POST fail\n{\"n\": 9}", &lines), 0);
  EXPECT_EQ(lines, line(262, "Impossible d'executer le callback"));
  EXPECT_EQ(answer(), "{\"partial\": 1}\n" + kErrorReply);
  ASSERT_EQ(take_seen().size(), 1u);
}

TEST_F(OneRequest, GetIsServedWithoutBody) {
  add_get_handler("status", status_handler);
  const std::string requests[] = {"GET status", "GET status\n", "GET status\n{\"n\": 5}",
                                  "Gxy!status\n"};
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    std::string lines;
    EXPECT_EQ(serve(request, &lines), 1);
    EXPECT_EQ(lines, "");
    EXPECT_EQ(answer(), "{\"n\": 1}\n");
  }
  std::vector<Seen> calls = take_seen();
  ASSERT_EQ(calls.size(), 4u);
  for (const Seen& s : calls) EXPECT_FALSE(s.had_body);
}

// Handlers are looked up in a copy of the tables each thread keeps: every change to
// them is seen by the next request of a thread that has served before.
TEST_F(OneRequest, EachRegistrationIsSeenByTheNextRequest) {
  struct Step {
    std::function<void()> change;
    std::string request;
    int result;
    std::string reply;
  };
  const Step steps[] = {
      {[] {}, "POST echo\n{\"n\": 1}", 1, "{\"n\": 1}\n"},
      {[] { add_handler("POST", "echo", status_handler); }, "POST echo\n{\"n\": 1}", 1,
       "{\"n\": 0}\n"},
      {[] { add_get_handler("late", status_handler); }, "GET late\n", 1, "{\"n\": 1}\n"},
      {[] { add_handler("POST", "echo", nullptr); }, "POST echo\n{\"n\": 1}", 0, kErrorReply},
      {[] { ini_server(); }, "GET late\n", 0, kErrorReply},
      {[] { add_get_handler("late", status_handler); }, "GET late\n", 1, "{\"n\": 1}\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request);
    step.change();
    std::string lines;
    EXPECT_EQ(serve(step.request, &lines), step.result);
    EXPECT_EQ(lines, step.result == 1 ? "" : line(262, "Impossible d'executer le callback"));
    EXPECT_EQ(answer(), step.reply);
  }
}

// A reply made before the requests, so that only the toolkit's own road is counted
// (an encoder's kept blocks are handed out as allocations, to the seams).
JsonEncoder prepared_reply;
int prepared_handler(int client_id, JsonParser* body) {
  if (body != nullptr && get_integer(body, "n") < 0) return -1;
  return send_client(client_id, &prepared_reply) ? 1 : -1;
}

// Once a thread has served a request, the next ones ask for no memory: the request's
// copy, its body's block, the handler's look-up and the reply's line are all kept per
// thread.
TEST_F(OneRequest, SteadyRequestsAskForNoMemory) {
  ini_encoder(&prepared_reply);
  add_integer(&prepared_reply, "ok", 1);
  add_handler("POST", "prepared", prepared_handler);
  add_get_handler("prepared", prepared_handler);
  std::string lines;
  auto serve_both = [&](int n) {
    return serve("POST prepared\n{\"n\": " + std::to_string(n) + ", \"s\": \"x\"}", &lines) +
           serve("GET prepared\n", &lines);
  };
  ASSERT_EQ(serve_both(10), 2);  // bodies of one size: the kept blocks fit them all
  ASSERT_EQ(answer(), "{\"ok\": 1}\n{\"ok\": 1}\n");
  seams::fail_allocations(-1);
  int served = 0;
  for (int n = 10; n < 60; ++n) served += serve_both(n);
  int refused = seams::refused_allocations();
  seams::restore();
  EXPECT_EQ(served, 100);
  EXPECT_EQ(refused, 0);
  std::string replies;
  for (int n = 0; n < 100; ++n) replies += "{\"ok\": 1}\n";
  EXPECT_EQ(answer(), replies);
  clean_json_encoder(&prepared_reply);
}

TEST_F(OneRequest, GetWithAnEmptyGetTableFails) {
  std::string lines;
  EXPECT_EQ(serve("GET echo\n", &lines), 0);  // "echo" is a POST resource only
  EXPECT_EQ(lines, line(262, "Impossible d'executer le callback"));
  EXPECT_EQ(answer(), kErrorReply);
}

TEST_F(OneRequest, ClosedPeerEndsTheStreamWithoutALineOrAReply) {
  close_now(peer);
  testkit::CaptureFd err(2);
  EXPECT_EQ(receive_client(client), 0);
  EXPECT_TRUE(registry_stream_ended(client));
  EXPECT_EQ(receive_client(client), 0);  // and stays ended
  EXPECT_EQ(err.text(), "");
}

TEST_F(OneRequest, RequestsBufferedBeforeTheCloseAreServedFirst) {
  ASSERT_TRUE(testkit::send_all(peer, "POST echo\n{\"n\": 1}POST echo\n{\"n\": 2"));
  ::shutdown(peer, SHUT_WR);
  testkit::CaptureFd err(2);
  EXPECT_EQ(receive_client(client), 1);
  EXPECT_FALSE(registry_stream_ended(client));
  EXPECT_EQ(receive_client(client), 0);  // the unfinished one, as it stands
  EXPECT_FALSE(registry_stream_ended(client));
  EXPECT_EQ(receive_client(client), 0);
  EXPECT_TRUE(registry_stream_ended(client));
  EXPECT_EQ(err.text(), line(253, "Impossible de parser le JSON"));
  EXPECT_EQ(answer(), "{\"n\": 1}\n" + kErrorReply);
}

TEST(OneRequestReceive, FailedReceiveWritesLine212AndSendsNothing) {
  clean_clientlist();
  int pipe_fds[2], nt[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, nt), 0);
  // Reading the write end of a pipe fails: a connection whose receive fails.
  ServerSocket request = servertest::stream_endpoint(pipe_fds[1]);
  ServerSocket notification = servertest::stream_endpoint(nt[0]);
  int id = add_client(&request, &notification);
  testkit::CaptureFd err(2);
  EXPECT_EQ(receive_client(get_client(id)), 0);
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_tcp ligne 66, Impossible de récupèrer les données : "
            "Bad file descriptor\n" +
                status_line(212, "Impossible de recevoire les données du client",
                            "Erreur lors de la reception des données"));
  clean_clientlist();
  ::close(pipe_fds[0]);
  ::close(nt[1]);
}

int silent_get(int, JsonParser*) { return 1; }

// A Client built by hand is read with a reader that ends with the call: replies it held
// while more requests waited in its buffer go out before the call returns, never corked
// for good.
TEST(OneRequestByHand, RepliesHeldForABatchAreLetGoWhenTheCallEnds) {
  ini_server();
  add_get_handler("quiet", silent_get);
  int port = testkit::free_tcp_port();
  ASSERT_GT(port, 0);
  testkit::Listener listener(port);
  ASSERT_GE(listener.fd(), 0);
  int peer = testkit::tcp_connect(port);
  ASSERT_GE(peer, 0);
  int served_fd = listener.accept(2000);
  ASSERT_GE(served_fd, 0);
  ServerSocket request = servertest::stream_endpoint(served_fd);
  ServerSocket notification = servertest::stream_endpoint(-1);
  Client client{12345, &request, &notification};
  ASSERT_TRUE(testkit::send_all(peer, "GET quiet\nGET quiet\n"));  // a batch of two
  testkit::CaptureFd err(2);
  EXPECT_EQ(receive_client(&client), 1);
  int cork = -1;
  socklen_t size = sizeof cork;
  ASSERT_EQ(::getsockopt(served_fd, IPPROTO_TCP, TCP_CORK, &cork, &size), 0);
  EXPECT_EQ(cork, 0);
  EXPECT_EQ(err.text(), "");
  ::close(served_fd);
  ::close(peer);
  ini_server();
}

TEST(ClientThread, UnknownIdentifierEndsAtOnceWithLine56) {
  clean_clientlist();
  testkit::CaptureFd err(2);
  EXPECT_EQ(client_thread(reinterpret_cast<void*>(static_cast<std::intptr_t>(12345))), nullptr);
  EXPECT_EQ(client_thread(reinterpret_cast<void*>(static_cast<std::intptr_t>(0))), nullptr);
  EXPECT_EQ(err.text(), line(56, "Le client n'existe pas") + line(56, "Le client n'existe pas"));
}

// ---- End to end: acceptor, client threads, raw-socket peers ----

class Served : public TcpServerFront {
 protected:
  void SetUp() override {
    TcpServerFront::SetUp();
    set_request_silence_ms(100);  // unfinished requests below are served this soon
    register_handlers();
    take_seen();
  }
};

TEST_F(Served, ClientsGetIdentifiersInOrderOfConnection) {
  Peer a = connect_peer();
  Peer b = connect_peer();
  EXPECT_EQ(a.id, 0);
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(ask(a, "POST whoami\n{}"), "{\"id\": 0}\n");
  EXPECT_EQ(ask(b, "POST whoami\n{}"), "{\"id\": 1}\n");
  EXPECT_EQ(get_number_client(), 2);
}

TEST_F(Served, PostIsAnsweredByItsHandler) {
  Peer a = connect_peer();
  EXPECT_EQ(ask(a, "POST echo\n{\"n\": 17}"), "{\"n\": 17}\n");
  std::vector<Seen> calls = take_seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].client_id, a.id);
  EXPECT_TRUE(calls[0].had_body);
  EXPECT_EQ(calls[0].n, 17);
}

TEST_F(Served, GetHandlerGetsNoBody) {
  add_get_handler("status", status_handler);
  Peer a = connect_peer();
  EXPECT_EQ(ask(a, "GET status\n"), "{\"n\": 1}\n");
  std::vector<Seen> calls = take_seen();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].had_body);
}

// Names of every length up to past two words, and names of the same length that differ
// from them in one byte, at every position: only the registered name is served.
TEST_F(Served, AResourceIsFoundByEveryByteOfItsName) {
  Peer a = connect_peer();
  for (std::size_t length = 1; length <= 20; ++length) {
    std::string name;
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i);
    add_get_handler(name.c_str(), status_handler);
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(a, "GET " + name + "\n"), "{\"n\": 1}\n");
    for (std::size_t at = 0; at < length; ++at) {
      std::string other = name;
      other[at] = 'Z';
      testkit::CaptureFd err(2);
      EXPECT_EQ(ask(a, "GET " + other + "\n"), kErrorReply) << other;
      EXPECT_EQ(ask(a, kPingRequest), kPingReply);
      EXPECT_EQ(err.text(), line(262, "Impossible d'executer le callback") +
                                line(62, "Erreur lors de la reception d'une requete du client"));
    }
  }
}

TEST_F(Served, EachFailingStepIsAnsweredAndReported) {
  Peer a = connect_peer();
  struct Case {
    std::string request;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"hello", 226, "Methode incorrect"},
      {"POST \n{}", 236, "Aucune ressource demandée"},
      {"POST echo", 246, "Absence de parametre en POST"},
      {"POST echo\n{\"n\": ", 253, "Impossible de parser le JSON"},
      {"POST nothing\n{}", 262, "Impossible d'executer le callback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    testkit::CaptureFd err(2);
    EXPECT_EQ(ask(a, c.request), kErrorReply);
    // The thread writes line 62 before it reads again: the next answer orders it.
    EXPECT_EQ(ask(a, kPingRequest), kPingReply);
    EXPECT_EQ(err.text(), line(c.line, c.message) +
                              line(62, "Erreur lors de la reception d'une requete du client"));
  }
}

TEST_F(Served, HandlerReplyComesBeforeTheErrorReply) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "POST fail\n{}"));
  EXPECT_EQ(testkit::recv_until(a.request, "\n", 2), "{\"partial\": 1}\n" + kErrorReply);
  EXPECT_EQ(ask(a, kPingRequest), kPingReply);
  EXPECT_EQ(err.text(), line(262, "Impossible d'executer le callback") +
                            line(62, "Erreur lors de la reception d'une requete du client"));
}

TEST_F(Served, ThreeFailuresInARowEndTheClient) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(a, "nonsense"), kErrorReply);
  EXPECT_TRUE(testkit::wait_closed(a.request, 5000));
  EXPECT_TRUE(testkit::wait_closed(a.notification, 5000));
  std::string failed = line(226, "Methode incorrect") +
                       line(62, "Erreur lors de la reception d'une requete du client");
  EXPECT_EQ(err.text(),
            failed + failed + failed + line(70, "Client non accessible, fin de la connexion"));
  EXPECT_EQ(get_client(a.id), nullptr);
  EXPECT_EQ(get_number_client(), 1);
  // The listening endpoints go on: the next client is served.
  Peer b = connect_peer();
  EXPECT_EQ(b.id, 1);
  EXPECT_EQ(ask(b, "POST whoami\n{}"), "{\"id\": 1}\n");
}

TEST_F(Served, ASuccessResetsTheFailureCount) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ask(a, "nonsense"), kErrorReply);
    EXPECT_EQ(ask(a, "nonsense"), kErrorReply);
    EXPECT_EQ(ask(a, kPingRequest), kPingReply);
  }
  EXPECT_EQ(front_lines(err.text()), (std::vector<int>{226, 62, 226, 62, 226, 62, 226, 62}));
  EXPECT_NE(get_client(a.id), nullptr);
}

TEST_F(Served, AClientThatHangsUpIsServedThenRemovedWithLine70Alone) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "POST echo\n{\"n\": 1}POST echo\n{\"n\": 2}"));
  ::shutdown(a.request, SHUT_WR);  // the server reads 0 bytes after these
  EXPECT_EQ(testkit::recv_all(a.request, 5000), "{\"n\": 1}\n{\"n\": 2}\n");  // until closed
  EXPECT_TRUE(testkit::wait_closed(a.notification, 5000));
  EXPECT_EQ(get_client(a.id), nullptr);
  EXPECT_EQ(err.text(), line(70, "Client non accessible, fin de la connexion"));
}

TEST_F(Served, AnUnfinishedLastRequestIsServedAsItStandsBeforeTheClientLeaves) {
  Peer a = connect_peer();
  set_request_silence_ms(60'000);  // only the close can end it
  testkit::CaptureFd err(2);
  ASSERT_TRUE(testkit::send_all(a.request, "POST echo\n{\"n\": 1}POST echo\n{\"n\": 2"));
  ::shutdown(a.request, SHUT_WR);
  EXPECT_EQ(testkit::recv_all(a.request, 5000), "{\"n\": 1}\n" + kErrorReply);
  EXPECT_TRUE(testkit::wait_closed(a.notification, 5000));  // closed after the request one
  EXPECT_EQ(get_client(a.id), nullptr);
  EXPECT_EQ(err.text(), line(253, "Impossible de parser le JSON") +
                            line(62, "Erreur lors de la reception d'une requete du client") +
                            line(70, "Client non accessible, fin de la connexion"));
}

TEST_F(Served, AClientThatClosesIsRemovedWithLine70Alone) {
  Peer a = connect_peer();
  testkit::CaptureFd err(2);
  close_now(a.request);
  // The server closes both connections once it has read the end of the request one.
  EXPECT_TRUE(testkit::wait_closed(a.notification, 5000));
  EXPECT_EQ(get_client(a.id), nullptr);
  EXPECT_EQ(err.text(), line(70, "Client non accessible, fin de la connexion"));
}

// ---- Launch failures ----

class Launch : public ::testing::Test {};

// Either port taken: the launch fails with its lines and holds neither port, so it
// succeeds once the holder has gone.
TEST_F(Launch, ATakenPortFailsWithLine191AndHoldsNeitherPort) {
  struct Case {
    const char* taken;
    int offset;  // from the request port
  };
  const Case cases[] = {{"request port", 0}, {"notification port", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    int port = testkit::free_tcp_port_pair();
    int holder = testkit::hold_port(SOCK_STREAM, port + c.offset);
    ASSERT_GE(holder, 0);
    int before = qf::testkit::lowest_free_fd();
    testkit::CaptureFd err(2);
    EXPECT_EQ(launch_tcp_server(port), 0);
    EXPECT_EQ(err.text(),
              "Erreur dans le fichier server_tcp ligne 31, Impossible de bind la socket : Address "
              "already in use\n" +
                  status_line(191, "Impossible de bind les serveurs TCP",
                              "Erreur lors du bind de la socket"));
    EXPECT_EQ(qf::testkit::lowest_free_fd(), before);  // the endpoints made are closed too
    testkit::close_fd(holder);
    EXPECT_EQ(launch_tcp_server(port), 1);
    EXPECT_EQ(stop_tcp_server(port), 1);
  }
}

TEST_F(Launch, NoDescriptorLeftFailsWithLine187) {
  int port = testkit::free_tcp_port_pair();
  const std::string no_socket =
      "Erreur dans le fichier server_tcp ligne 97, Impossible de créer la socket : Too many "
      "open files\n";
  const std::string failed = status_line(187, "Impossible de créer les serveurs TCP",
                                         "Erreur lors de la creation de la socket");
  struct Case {
    int spare;  // descriptors left under the limit
    std::string lines;
  };
  const Case cases[] = {{0, no_socket + no_socket + failed}, {1, no_socket + failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    testkit::CaptureFd err(2);
    int before = qf::testkit::lowest_free_fd();
    int result;
    {
      DescriptorLimit limit(before + c.spare);
      result = launch_tcp_server(port);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(qf::testkit::lowest_free_fd(), before);  // the endpoint made is closed
    EXPECT_EQ(err.text(), c.lines);
  }
}

}  // namespace
}  // namespace qf

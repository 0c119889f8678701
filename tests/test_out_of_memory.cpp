// What each module gives and writes when an allocation is refused: text utilities,
// JSON writer and reader, file reading and listing, handler tables, the endpoints, the
// client registry, the log's reports and the server front. Nothing may crash, leak
// (the sanitizer builds check) or claim a success it did not have.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arraylist.h"
#include "error.h"
#include "file.h"
#include "internal/heap_text.h"
#include "internal/seams.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "json_support.h"
#include "quillfeathers_server.h"
#include "internal/registry.h"
#include "server_tcp.h"
#include "server_udp.h"
#include "str.h"
#include "testkit.h"

namespace {

using namespace qf::testkit;
namespace seams = qf::seams;

// Runs body on a thread of its own, whose per-thread caches (the reader keeps a block
// for its next parse) are empty, so that every allocation of the path is made.
void on_fresh_thread(const std::function<void()>& body) {
  std::thread(body).join();
}

class OutOfMemory : public ::testing::Test {
 protected:
  void TearDown() override { seams::restore(); }
};

// ---- str ----

TEST_F(OutOfMemory, TrimmingGivesNullWhenItsCopyIsRefused) {
  struct Case {
    const char* what;
    int skip;  // allocations let through first
    std::function<char*()> call;
  };
  const Case cases[] = {
      {"ltrim", 0, [] { return qf::ltrim("xxaxx", 'x'); }},
      {"rtrim", 0, [] { return qf::rtrim("xxaxx", 'x'); }},
      {"mtrim, its first copy", 0, [] { return qf::mtrim("xxaxx", 'x'); }},
      {"mtrim, its second copy", 1, [] { return qf::mtrim("xxaxx", 'x'); }},
      {"trim", 0, [] { return qf::trim("  a  "); }},
      {"copy_span", 0, [] { return qf::copy_span("abc", 3); }},
  };
  for (const Case& c : cases) {
    seams::fail_allocations(1, c.skip);
    OwnedText text(c.call());
    EXPECT_EQ(text.get(), nullptr) << c.what;
    EXPECT_EQ(seams::refused_allocations(), 1) << c.what;
    seams::restore();
  }
  EXPECT_EQ(take_text(qf::mtrim("xxaxx", 'x')), "a");
}

// ---- json_encoder ----

std::string encoded(const qf::JsonEncoder& e) {
  return take_text(qf::json_encode(&e));
}

TEST_F(OutOfMemory, AnAddWhoseFragmentCannotBeHadAppendsNothing) {
  struct Case {
    const char* what;
    std::function<void(qf::JsonEncoder*)> add;
  };
  qf::JsonEncoder nested;
  qf::ini_encoder(&nested);
  qf::add_integer(&nested, "n", 1);
  const Case cases[] = {
      {"add_string", [](qf::JsonEncoder* e) { qf::add_string(e, "s", "v"); }},
      {"add_number", [](qf::JsonEncoder* e) { qf::add_number(e, "f", 2, 1.5); }},
      {"add_integer", [](qf::JsonEncoder* e) { qf::add_integer(e, "i", 7); }},
      {"add_boolean", [](qf::JsonEncoder* e) { qf::add_boolean(e, "b", 1); }},
      {"add_array", [](qf::JsonEncoder* e) { qf::add_array(e, "a", "[1]"); }},
      {"add_value", [](qf::JsonEncoder* e) { qf::add_value(e, "\"v\": 0"); }},
      {"add_node", [](qf::JsonEncoder* e) { qf::add_node(e, "\"w\": 0"); }},
      {"add_object", [&nested](qf::JsonEncoder* e) { qf::add_object(e, "o", nested); }},
  };
  for (const Case& c : cases) {
    qf::JsonEncoder e;
    qf::ini_encoder(&e);
    seams::fail_allocations(1);
    c.add(&e);  // the first fragment needs the encoder's first block
    EXPECT_EQ(seams::refused_allocations(), 1) << c.what;
    seams::restore();
    EXPECT_EQ(e.first, nullptr) << c.what;
    EXPECT_EQ(e.last, nullptr) << c.what;
    EXPECT_EQ(e.length, 0) << c.what;
    EXPECT_EQ(encoded(e), "{}") << c.what;
    qf::clean_json_encoder(&e);
  }
  qf::clean_json_encoder(&nested);
}

TEST_F(OutOfMemory, AFragmentThatNeedsANewBlockIsLostAndTheOthersStay) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "kept", 1);
  int length = e.length;
  const std::string large(4000, 'x');  // beyond the room left in the first block
  seams::fail_allocations(1);
  qf::add_string(&e, "lost", large.c_str());
  EXPECT_EQ(seams::refused_allocations(), 1);
  seams::restore();
  EXPECT_EQ(e.length, length);
  EXPECT_EQ(e.first, e.last);
  EXPECT_EQ(encoded(e), "{\"kept\": 1}");
  qf::clean_json_encoder(&e);
}

TEST_F(OutOfMemory, EncodingGivesNullAndLeavesTheEncoderAsItWas) {
  qf::JsonEncoder e;
  qf::ini_encoder(&e);
  qf::add_integer(&e, "a", 1);
  // add_node's fragment is not counted, so the first text is too short and the
  // writer sizes a second one from the fragments: either may be refused.
  qf::add_node(&e, "\"b\": 2");
  for (int skip : {0, 1}) {
    seams::fail_allocations(1, skip);
    OwnedText text(qf::json_encode(&e));
    EXPECT_EQ(text.get(), nullptr) << "skip " << skip;
    EXPECT_EQ(seams::refused_allocations(), 1) << "skip " << skip;
    seams::restore();
  }
  EXPECT_EQ(encoded(e), "{\"a\": 1, \"b\": 2}");
  qf::clean_json_encoder(&e);
}

// ---- json_parser ----

TEST_F(OutOfMemory, ParsingIsRefusedWithNothingLeftAllocated) {
  on_fresh_thread([] {
    qf::JsonParser p{};
    seams::fail_allocations(1);
    EXPECT_EQ(qf::json_parse(&p, "{\"a\": 1}"), -1);
    EXPECT_EQ(seams::refused_allocations(), 1);
    seams::restore();
    ASSERT_EQ(qf::json_parse(&p, "{\"a\": 1}"), 0);
    EXPECT_EQ(qf::get_integer(&p, "a"), 1);
    qf::clean_json_parser(&p);
  });
}

TEST_F(OutOfMemory, LookupsThatCopyGiveNullAndTheRecordStaysUsable) {
  on_fresh_thread([] {
    qf::JsonParser p{};
    ASSERT_EQ(qf::json_parse(&p, "{\"s\": \"text\", \"a\": [1, 2], \"o\": {\"n\": 3}}"), 0);
    struct Case {
      const char* what;
      int skip;
      std::function<void*()> call;
    };
    const Case cases[] = {
        {"key_index", 0, [&p] { return static_cast<void*>(qf::key_index(&p, 0)); }},
        {"get_index", 0, [&p] { return static_cast<void*>(qf::get_index(&p, 0)); }},
        {"get_value", 0, [&p] { return static_cast<void*>(qf::get_value(&p, "s")); }},
        {"get_array", 0, [&p] { return static_cast<void*>(qf::get_array(&p, "a")); }},
        {"get_object, its record", 0, [&p] { return static_cast<void*>(qf::get_object(&p, "o")); }},
        {"get_object, its block", 1, [&p] { return static_cast<void*>(qf::get_object(&p, "o")); }},
    };
    for (const Case& c : cases) {
      seams::fail_allocations(1, c.skip);
      EXPECT_EQ(c.call(), nullptr) << c.what;
      EXPECT_EQ(seams::refused_allocations(), 1) << c.what;
      seams::restore();
    }
    EXPECT_EQ(take_text(qf::get_value(&p, "s")), "text");
    qf::jsontest::OwnedObject nested(qf::get_object(&p, "o"));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(qf::get_integer(nested.get(), "n"), 3);
    qf::clean_json_parser(&p);
  });
}

TEST_F(OutOfMemory, ANumberConvertedFromALongSpanGivesMinusOneWithoutMemory) {
  on_fresh_thread([] {
    // A number span that is no plain decimal and too long for the stack is converted
    // from a heap copy; without it get_number gives -1.0 where strtod would give 0.0.
    std::string text = "{\"n\": -" + std::string(80, 'x') + "}";
    qf::JsonParser p{};
    ASSERT_EQ(qf::json_parse(&p, text.c_str()), 0);
    ASSERT_EQ(qf::get_type(&p, "n"), qf::JSON_NUMBER);
    EXPECT_EQ(qf::get_number(&p, "n"), 0.0);
    seams::fail_allocations(1);
    EXPECT_EQ(qf::get_number(&p, "n"), -1.0);
    EXPECT_EQ(seams::refused_allocations(), 1);
    seams::restore();
    qf::clean_json_parser(&p);
  });
}

// ---- file ----

const std::string kFilePrefix = "Erreur dans le fichier file ligne ";

TEST_F(OutOfMemory, ListingsGiveMinusOneAndTheirScanLine) {
  TempDir dir;
  dir.write("a", "1");
  dir.write("b", "2");
  struct Case {
    const char* what;
    char** (*list)(const char*, int*);
    int skip;  // 0: the list itself; 1, 2: a name's copy
    int line;
  };
  const Case cases[] = {
      {"file_list, its list", qf::file_list, 0, 60},
      {"file_list, the first name", qf::file_list, 1, 60},
      {"file_list, the second name", qf::file_list, 2, 60},
      {"file_list_all, its list", qf::file_list_all, 0, 113},
      {"file_list_all, a name", qf::file_list_all, 2, 113},
  };
  for (const Case& c : cases) {
    int count = 5;
    CaptureFd err(2);
    seams::fail_allocations(1, c.skip);
    char** names = c.list(dir.path().c_str(), &count);
    int refused = seams::refused_allocations();
    seams::restore();
    EXPECT_EQ(names, nullptr) << c.what;
    EXPECT_EQ(count, -1) << c.what;
    EXPECT_EQ(refused, 1) << c.what;
    EXPECT_EQ(err.text(), kFilePrefix + std::to_string(c.line) +
                              ", Impossible de lire le dossier : Cannot allocate memory\n")
        << c.what;
  }
  int count = 0;
  char** names = qf::file_list(dir.path().c_str(), &count);
  ASSERT_EQ(count, 2);
  for (int i = 0; i < count; ++i) std::free(names[i]);
  std::free(names);
}

TEST_F(OutOfMemory, ReadingAFileGivesNullAndLine167) {
  TempDir dir;
  dir.write("f", "content");
  struct Case {
    const char* what;
    std::string path;
    int skip;
  };
  // A /proc file reports a size of 0: its buffer is grown as the reads go.
  const Case cases[] = {
      {"the buffer of a regular file", dir.file("f"), 0},
      {"the first buffer of a /proc file", "/proc/self/status", 0},
      {"the growth of a /proc file's buffer", "/proc/self/status", 1},
  };
  for (const Case& c : cases) {
    CaptureFd err(2);
    seams::fail_allocations(1, c.skip);
    OwnedText content(qf::file_get_content(c.path.c_str()));
    int refused = seams::refused_allocations();
    seams::restore();
    EXPECT_EQ(content.get(), nullptr) << c.what;
    EXPECT_EQ(refused, 1) << c.what;
    EXPECT_EQ(err.text(), kFilePrefix +
                              "167, Impossible de lire le contenu du fichier : Cannot allocate "
                              "memory\n")
        << c.what;
  }
  EXPECT_EQ(take_text(qf::file_get_content(dir.file("f").c_str())), "content");
}

// ---- arraylist ----

int handler_one(int, qf::JsonParser*) { return 1; }
int handler_two(int, qf::JsonParser*) { return 2; }

TEST_F(OutOfMemory, ATableEntryThatCannotBeMadeLeavesTheTableAsItWas) {
  for (int skip : {0, 1}) {  // the entry, then its key's copy
    qf::ArrayList t;
    qf::arraylist_ini(&t);
    ASSERT_NE(qf::arraylist_add(&t, "same", handler_one), nullptr);
    seams::fail_allocations(1, skip);
    EXPECT_EQ(qf::arraylist_add(&t, "same", handler_two), nullptr) << "skip " << skip;
    qf::ArrayListNode* other = qf::arraylist_add(&t, "other", handler_two);
    EXPECT_NE(other, nullptr) << "only one allocation was refused";
    seams::restore();
    EXPECT_EQ(t.count, 2) << "skip " << skip;
    // The entry it would have replaced is still there, with its handler.
    EXPECT_EQ(qf::arraylist_call(&t, "same", 0, nullptr), 1) << "skip " << skip;
    qf::arraylist_clean(&t);
  }
}

// ---- Endpoints ----

TEST_F(OutOfMemory, EndpointConstructorsGiveNullWithCode1AndTheirCreationLine) {
  struct Case {
    const char* what;
    qf::ServerSocket* (*create)();
    const char* line;
  };
  const Case cases[] = {
      {"stream", qf::server_create_tcp,
       "Erreur dans le fichier server_tcp ligne 97, Impossible de créer la socket : Cannot "
       "allocate memory\n"},
      {"datagram", qf::server_create_udp,
       "Erreur dans le fichier server_udp ligne 81, Impossible de créer la socket : Cannot "
       "allocate memory\n"},
  };
  for (const Case& c : cases) {
    qf::serrno = qf::SERR_OK;
    int before = lowest_free_fd();
    CaptureFd err(2);
    seams::fail_allocations(1);
    qf::ServerSocket* s = c.create();
    seams::restore();
    std::string text = err.text();
    EXPECT_EQ(s, nullptr) << c.what;
    EXPECT_EQ(qf::serrno, qf::SERR_CREATE) << c.what;
    EXPECT_EQ(text, c.line) << c.what;
    EXPECT_EQ(lowest_free_fd(), before) << c.what << ": no socket was opened";
  }
}

TEST_F(OutOfMemory, ACloneThatCannotBeHadIsNullWithoutALineOrCode) {
  qf::ServerSocket* s = qf::server_create_udp();
  ASSERT_NE(s, nullptr);
  qf::serrno = qf::SERR_OK;
  CaptureFd err(2);
  seams::fail_allocations(1);
  qf::ServerSocket* copy = qf::server_clone(s);
  seams::restore();
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(qf::serrno, qf::SERR_OK);
  EXPECT_EQ(err.text(), "");
  qf::server_close(s);
}

// ---- Client registry ----

TEST_F(OutOfMemory, AClientThatCannotBeRecordedIsNotRegistered) {
  qf::clean_clientlist();  // a fresh registry: the first client also makes its first block
  qf::ServerSocket* request = qf::server_create_tcp();
  qf::ServerSocket* notification = qf::server_create_tcp();
  ASSERT_NE(request, nullptr);
  ASSERT_NE(notification, nullptr);
  const char* steps[] = {"its request copy", "its notification copy", "its record",
                         "the registry's block"};
  for (int skip = 0; skip < 4; ++skip) {
    seams::fail_allocations(1, skip);
    EXPECT_EQ(qf::add_client(request, notification), -1) << steps[skip];
    EXPECT_EQ(seams::refused_allocations(), 1) << steps[skip];
    seams::restore();
    EXPECT_EQ(qf::get_number_client(), 0) << steps[skip];
    EXPECT_EQ(qf::registry_live_count(), 0) << steps[skip];
  }
  EXPECT_EQ(qf::add_client(request, notification), 0);
  EXPECT_NE(qf::get_client(0), nullptr);
  qf::clean_clientlist();
  qf::server_close(request);
  qf::server_close(notification);
}

// ---- The log's reports ----

TEST_F(OutOfMemory, AReportWhoseTextCannotBeHadWritesNothing) {
  CaptureFd err(2);
  seams::fail_allocations(1);
  qf::error.add("lost %d\n", 1);
  seams::restore();
  qf::error.add("kept %d\n", 2);
  EXPECT_EQ(err.text(), "kept 2\n");
}

// ---- Server front ----

std::string front_line(int number, const std::string& message) {
  return "Erreur dans le fichier quillfeathers_server ligne " + std::to_string(number) + ", " +
         message + "\n";
}

const std::string kErrorReply = "{\"statut\": \"400\", \"message\": \"Bad Request\"}\n";

// What has arrived on fd by now, without waiting: every send of the toolkit is made
// before the call that sends it returns.
std::string arrived(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::atomic<int> handled{0};
int count_only(int, qf::JsonParser* body) {
  handled.fetch_add(1);
  return body != nullptr && qf::get_integer(body, "n") == 1 ? 1 : -1;
}

// A registered client whose connections are socket pairs, the far ends kept here; no
// thread serves it. The registry and the tables are emptied before and after.
class FrontOutOfMemory : public OutOfMemory {
 protected:
  void SetUp() override {
    qf::clean_clientlist();
    qf::ini_server();
    qf::add_handler("POST", "count", count_only);
  }
  void TearDown() override {
    seams::restore();
    qf::clean_clientlist();
    qf::ini_server();
    for (int fd : peers_) close_fd(fd);
  }

  static qf::ServerSocket stream_record(int fd) {
    qf::ServerSocket s{};
    s.type = qf::SERV_TCP;
    s.fd = -1;
    s.client_fd = fd;
    s.client_len = sizeof(sockaddr_in);
    s.bind = qf::server_bind_tcp;
    s.receive = qf::server_receive_tcp;
    s.send = qf::server_send_tcp;
    s.accept = qf::server_accept_tcp;
    return s;
  }

  // The new client's identifier; *request_peer and *notification_peer get the far ends.
  int add_pair_client(int* request_peer, int* notification_peer) {
    int rq[2], nt[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, rq) != 0) return -1;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, nt) != 0) return -1;
    peers_.insert(peers_.end(), {rq[1], nt[1]});
    *request_peer = rq[1];
    *notification_peer = nt[1];
    qf::ServerSocket request = stream_record(rq[0]);
    qf::ServerSocket notification = stream_record(nt[0]);
    return qf::add_client(&request, &notification);
  }

  std::vector<int> peers_;
};

// A reply is composed in a block its thread keeps: the first reply, and any reply past
// 4 KiB, asks for one; a refusal sends nothing, with line 290. A thread that has replied
// once replies again without asking for memory.
TEST_F(FrontOutOfMemory, AReplyThatCannotBeComposedIsNotSentAndWritesLine290) {
  int peer = -1, notification = -1;
  int id = add_pair_client(&peer, &notification);
  ASSERT_GE(id, 0);
  qf::JsonEncoder small, large;
  qf::ini_encoder(&small);
  qf::ini_encoder(&large);
  qf::add_integer(&small, "a", 1);
  const std::string text(5000, 'x');
  qf::add_string(&large, "t", text.c_str());
  const std::string large_line = "{\"t\": \"" + text + "\"}\n";
  on_fresh_thread([&] {
    for (qf::JsonEncoder* reply : {&small, &large}) {
      CaptureFd err(2);
      seams::fail_allocations(1);
      EXPECT_EQ(qf::send_client(id, reply), 0);
      EXPECT_EQ(seams::refused_allocations(), 1);
      seams::restore();
      EXPECT_EQ(err.text(), front_line(290, "Impossible de repondre à la requete du client"));
    }
    EXPECT_EQ(arrived(peer), "");
    EXPECT_EQ(qf::send_client(id, &small), 1);
    EXPECT_EQ(arrived(peer), "{\"a\": 1}\n") << "a refused reply left bytes behind";
    seams::fail_allocations(-1);
    EXPECT_EQ(qf::send_client(id, &small), 1) << "the thread's block is used again";
    EXPECT_EQ(seams::refused_allocations(), 0);
    seams::restore();
    EXPECT_EQ(arrived(peer), "{\"a\": 1}\n");
    EXPECT_EQ(qf::send_client(id, &large), 1);
    EXPECT_EQ(arrived(peer), large_line);
  });
  qf::clean_json_encoder(&small);
  qf::clean_json_encoder(&large);
}

TEST_F(FrontOutOfMemory, AnErrorReplyThatCannotBeMadeWholeIsNotSent) {
  int peer = -1, notification = -1;
  int id = add_pair_client(&peer, &notification);
  ASSERT_GE(id, 0);
  const std::string no_reply = front_line(290, "Impossible de repondre à la requete du client");
  const std::string not_told = front_line(37, "Impossible d'avertir le client de l'erreur");
  struct Case {
    const char* what;
    int count;
    int skip;
    std::string lines;
  };
  const Case cases[] = {
      // A reply short of its "statut" would pass for an answer: nothing goes out.
      {"its members' block", 1, 0, not_told},
      {"every allocation", -1, 0, not_told},
      {"its line", 1, 1, no_reply + not_told},
  };
  on_fresh_thread([&] {  // a thread that has not replied yet: its line asks for memory
    for (const Case& c : cases) {
      CaptureFd err(2);
      seams::fail_allocations(c.count, c.skip);
      qf::send_err_client(id, qf::ERROR_REPLY_BAD_REQUEST);
      seams::restore();
      EXPECT_EQ(err.text(), c.lines) << c.what;
      EXPECT_EQ(arrived(peer), "") << c.what;
    }
    qf::send_err_client(id, qf::ERROR_REPLY_BAD_REQUEST);
    EXPECT_EQ(arrived(peer), kErrorReply);
  });
}

TEST_F(FrontOutOfMemory, ANotificationThatCannotBeComposedIsNotSentAndWritesLine312) {
  int peer = -1, notification = -1;
  int id = add_pair_client(&peer, &notification);
  ASSERT_GE(id, 0);
  qf::JsonEncoder body;
  qf::ini_encoder(&body);
  qf::add_string(&body, "etat", "ok");
  const std::string line = front_line(312, "Impossible de notifier le client");
  struct Case {
    const char* what;
    int skip;
    std::function<int()> notify;
  };
  const Case cases[] = {
      {"notify_client, its object text", 0,
       [&] { return qf::notify_client(qf::get_client(id), "POST", "test", &body); }},
      {"notify_client, its message", 1,
       [&] { return qf::notify_client(qf::get_client(id), "POST", "test", &body); }},
      {"notify_all, its object text", 0, [&] { return qf::notify_all("POST", "test", &body); }},
      {"notify_all, its message", 1, [&] { return qf::notify_all("POST", "test", &body); }},
      {"notify_all, its list of clients", 2, [&] { return qf::notify_all("POST", "test", &body); }},
      {"notify_all, its batch", 3, [&] { return qf::notify_all("POST", "test", &body); }},
  };
  for (const Case& c : cases) {
    CaptureFd err(2);
    seams::fail_allocations(1, c.skip);
    EXPECT_EQ(c.notify(), 0) << c.what;
    EXPECT_EQ(seams::refused_allocations(), 1) << c.what;
    seams::restore();
    EXPECT_EQ(err.text(), line) << c.what;
    EXPECT_EQ(arrived(notification), "") << c.what;
  }
  // The connection is still the client's, and no lock was left held: notifications go
  // out whole.
  EXPECT_EQ(qf::notify_client(qf::get_client(id), "POST", "test", &body), 1);
  EXPECT_EQ(qf::notify_all("POST", "test", &body), 1);
  EXPECT_EQ(arrived(notification), "POST test\n{\"etat\": \"ok\"}\nPOST test\n{\"etat\": \"ok\"}\n");
  qf::clean_json_encoder(&body);
}

std::vector<int> departed;
void note_departure(int id) { departed.push_back(id); }

// Without memory for a fresh arena or for the list of clients, clean_clientlist still
// removes every client, each heard of once; only the identifiers go on.
TEST_F(FrontOutOfMemory, CleaningWithoutMemoryStillRemovesEveryClient) {
  struct Case {
    const char* what;
    int skip;           // allocations let through first (the fresh arena is the first)
    int refusals;       // then refused
    int numbers_after;  // get_number_client once cleaned
  };
  const Case cases[] = {
      {"the list of clients", 1, 1, 0},
      {"the fresh arena and the list", 0, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qf::clean_clientlist();
    departed.clear();
    qf::set_departure_handler(note_departure);
    int peers[3][2];
    for (auto& p : peers) ASSERT_GE(add_pair_client(&p[0], &p[1]), 0);
    seams::fail_allocations(c.refusals, c.skip);
    qf::clean_clientlist();
    int refused = seams::refused_allocations();
    seams::restore();
    qf::set_departure_handler(nullptr);
    EXPECT_EQ(refused, c.refusals);
    EXPECT_EQ(qf::registry_live_count(), 0);
    EXPECT_EQ(qf::get_number_client(), c.numbers_after);
    std::sort(departed.begin(), departed.end());
    EXPECT_EQ(departed, (std::vector<int>{0, 1, 2}));
    for (auto& p : peers) {
      EXPECT_TRUE(wait_closed(p[0], 5000));
      EXPECT_TRUE(wait_closed(p[1], 5000));
    }
  }
}

// One request served by receive_client on a thread of its own, with allocations refused
// there as asked.
struct Served {
  int result = -1;
  std::string lines;
  std::string sent;
  int handled = 0;
};

const std::string kReceiveLine =
    "Erreur dans le fichier quillfeathers_server ligne 212, Impossible de recevoire les "
    "données du client : Erreur lors de la reception des données\n";

TEST_F(FrontOutOfMemory, EachRefusedAllocationOfARequestFailsItWithItsLine) {
  auto serve = [this](int count, int skip) {
    Served s;
    int peer = -1, notification = -1;
    int id = add_pair_client(&peer, &notification);
    if (id < 0 || !send_all(peer, "POST count\n{\"n\": 1}")) return s;
    handled = 0;
    {
      CaptureFd err(2);
      on_fresh_thread([&] {
        seams::fail_allocations(count, skip);
        s.result = qf::receive_client(qf::get_client(id));
        seams::restore();
      });
      s.lines = err.text();
    }
    s.sent = arrived(peer);
    s.handled = handled.load();
    qf::remove_client(id);
    return s;
  };
  // Without memory for any reader, nothing is read: line 212, as the reader's own shortage.
  Served none = serve(2, 0);
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(none.lines, kReceiveLine);
  EXPECT_EQ(none.sent, "");
  EXPECT_EQ(none.handled, 0);

  // One refusal at each allocation along the request's road, in turn: each fails the
  // request with the line of its step, and the error reply once the request was read.
  std::vector<std::string> kinds;
  Served s;
  for (int skip = 0; skip < 12; ++skip) {
    s = serve(1, skip);
    std::string kind;
    if (s.result == 1 && s.lines.empty() && s.sent.empty() && s.handled == 1) {
      kind = "served";
    } else if (s.result == 0 && s.lines == kReceiveLine && s.sent.empty() && s.handled == 0) {
      kind = "212";
    } else if (s.result == 0 && s.lines == front_line(253, "Impossible de parser le JSON") &&
               s.sent == kErrorReply && s.handled == 0) {
      kind = "253";
    } else if (s.result == 0 && s.lines == front_line(262, "Impossible d'executer le callback") &&
               s.sent == kErrorReply && s.handled == 0) {
      kind = "262";
    } else {
      ADD_FAILURE() << "skip " << skip << ": result " << s.result << ", handled " << s.handled
                    << ", lines '" << s.lines << "', sent '" << s.sent << "'";
      continue;
    }
    kinds.push_back(kind);
  }
  for (const char* kind : {"212", "253", "262"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind << " never seen";
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "served") << "with every allocation of its road made, it is served";
}

TEST_F(FrontOutOfMemory, LaunchesThatCannotMakeTheirServersGiveZeroAndLeaveNothing) {
  const std::string tcp_create =
      "Erreur dans le fichier server_tcp ligne 97, Impossible de créer la socket : Cannot "
      "allocate memory\n";
  const std::string servers = front_line(187, "Impossible de créer les serveurs TCP");
  const std::string servers_status =
      servers.substr(0, servers.size() - 1) + " : Erreur lors de la creation de la socket\n";
  struct Case {
    const char* what;
    int skip;
    std::string lines;
  };
  const Case cases[] = {
      {"the pair", 0, servers_status},
      {"the request endpoint", 1, tcp_create + servers_status},
      {"the notification endpoint", 2, tcp_create + servers_status},
      {"the acceptor", 3, front_line(196, "Impossible de créer le thread TCP")},
      {"the server's entry in the front", 4, front_line(196, "Impossible de créer le thread TCP")},
  };
  for (const Case& c : cases) {
    int port = free_tcp_port_pair();
    ASSERT_GT(port, 0);
    qf::serrno = qf::SERR_OK;  // the status of the line is the launch's, never a stale one
    CaptureFd err(2);
    seams::fail_allocations(1, c.skip);
    EXPECT_EQ(qf::launch_tcp_server(port), 0) << c.what;
    EXPECT_EQ(seams::refused_allocations(), 1) << c.what;
    seams::restore();
    EXPECT_EQ(err.text(), c.lines) << c.what;
    EXPECT_EQ(qf::stop_tcp_server(port), 0) << c.what;
    // Both ports can be listened on again: nothing of the launch holds them.
    for (int p : {port, port + 1}) {
      qf::ServerSocket* s = qf::server_create_tcp();
      ASSERT_NE(s, nullptr);
      int bound = s->bind(s, p);  // a failed bind has released s
      EXPECT_EQ(bound, 1) << c.what << ", port " << p;
      if (bound == 1) qf::server_close(s);
    }
  }

  int port = free_udp_port();
  ASSERT_GT(port, 0);
  CaptureFd err(2);
  seams::fail_allocations(1);
  EXPECT_EQ(qf::launch_udp_server(port), 0);
  seams::restore();
  EXPECT_EQ(err.text(),
            "Erreur dans le fichier server_udp ligne 81, Impossible de créer la socket : Cannot "
            "allocate memory\n"
            "Erreur dans le fichier quillfeathers_server ligne 163, Impossible de créer le "
                "serveur UDP : Erreur lors de la creation de la socket\n");
  EXPECT_EQ(qf::stop_udp_server(port), 0);

  // The responder's entry in the front, once its endpoint is made and bound.
  {
    CaptureFd entry_err(2);
    seams::fail_allocations(1, 1);
    EXPECT_EQ(qf::launch_udp_server(port), 0);
    EXPECT_EQ(seams::refused_allocations(), 1);
    seams::restore();
    EXPECT_EQ(entry_err.text(), front_line(172, "Impossible de créer le thread UDP"));
  }
  EXPECT_EQ(qf::stop_udp_server(port), 0);
  qf::ServerSocket* s = qf::server_create_udp();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->bind(s, port), 1);  // the launch left the port free
  qf::server_close(s);
}

}  // namespace

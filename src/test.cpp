// test: the map listing run by the executable, and demonstration routines that exercise
// the JSON codec, the endpoints, a sample handler and a sample notification by hand.
//
// A demonstration whose create, bind, accept or receive fails stops at that step,
// releases what it made and returns 0; the endpoint operations have already written
// their diagnostic.
#include "internal/test.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "file.h"
#include "json_encoder.h"
#include "json_parser.h"
#include "protocol.h"
#include "quillfeathers_server.h"
#include "server_tcp.h"
#include "server_udp.h"

namespace qf {

namespace {

constexpr int kReceiveMax = QF_REQUEST_SIZE;
constexpr int kServPort = 8080;
constexpr int kUdpPort = QF_DEFAULT_DISCOVERY_PORT;
constexpr int kTcpPort = QF_DEFAULT_REQUEST_PORT;

// A lookup's text, or "none" where there is none, so printf never sees a null pointer.
const char* shown(const char* text) {
  return text != nullptr ? text : "none";
}

// Prints every member of a reader as "key : value".
void print_members(const JsonParser* p) {
  for (int i = 0; i < p->key_count; ++i) {
    char* key = key_index(p, i);
    char* value = get_index(p, i);
    std::printf("%s : %s\n", shown(key), shown(value));
    std::free(key);
    std::free(value);
  }
}

void release_object(JsonParser* nested) {
  if (nested == nullptr) return;
  clean_json_parser(nested);
  std::free(nested);
}

// A stream endpoint bound to port with one connection accepted, or null (released).
ServerSocket* accept_one(int port) {
  ServerSocket* s = server_create_tcp();
  if (s == nullptr) return nullptr;
  if (s->bind(s, port) == 0) return nullptr;  // a failed bind released the record
  if (s->accept(s) == 0) {
    server_close(s);
    return nullptr;
  }
  return s;
}

// A datagram endpoint bound to port, or null (released).
ServerSocket* bind_udp(int port) {
  ServerSocket* s = server_create_udp();
  if (s == nullptr) return nullptr;
  if (s->bind(s, port) == 0) return nullptr;
  return s;
}

// Receives one message into buffer; one byte beyond the length keeps it terminated.
bool receive_text(ServerSocket* s, char (&buffer)[kReceiveMax + 1]) {
  buffer[kReceiveMax] = '\0';
  return s->receive(s, buffer, kReceiveMax) >= 0;
}

void close_stream(ServerSocket* s) {
  server_close_client(s);
  server_close(s);
}

// The reason of the first failed write to standard output in the last listing. The
// stream's error flag says that a write failed, not why, and later calls change errno.
int output_error = 0;

void note_output(int result) {
  if (result < 0 && output_error == 0) output_error = errno != 0 ? errno : EIO;
}

}  // namespace

int files() {
  output_error = 0;
  int count = 0;
  char** names = file_list("map", &count);
  if (count == -1) return 0;
  for (int i = 0; i < count; ++i) {
    note_output(std::printf("Name : %s\n", names[i]));
    note_output(std::fflush(stdout));  // the name precedes any diagnostic about its file
    char path[500];
    std::snprintf(path, sizeof path, "map/%s", names[i]);
    char* content = file_get_content(path);
    if (content != nullptr) {
      note_output(std::printf("Content :\n%s\n", content));
      std::free(content);
    }
    std::free(names[i]);
  }
  std::free(names);
  note_output(std::fflush(stdout));
  return 1;
}

int files_output_error() {
  return output_error;
}

int parse() {
  char text[] =
      "{\"name\" : \"Moss\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
      "{\"name\" : \"Moss\", \"age\": 27}, \"nb\": 27.8 }";
  JsonParser p{};
  int parsed = json_parse(&p, text);
  std::printf("Parse : %d\n", parsed);
  if (parsed != 0) {  // refused: nothing is held
    std::fflush(stdout);
    return 0;
  }
  print_members(&p);

  int nb_int = get_integer(&p, "nb");
  int age_int = get_integer(&p, "age");
  double nb = get_number(&p, "nb");
  double age = get_number(&p, "age");
  std::printf("Double : %f %.2f | Int : %d %d\n", age, nb, age_int, nb_int);

  int tab = get_boolean(&p, "tab");
  int test = get_boolean(&p, "test");
  std::printf("Bool : %d %d\n", test, tab);

  JsonParser* nested = get_object(&p, "obj");
  if (nested == nullptr) {
    std::printf("JSON : Error");
  } else {
    int pos = get_pos(nested, "name");
    int nested_age = get_integer(nested, "age");
    char* value = get_value(nested, "name");
    char* key = key_index(nested, pos);
    std::printf("JSON : %s %s, age %d\n", shown(key), shown(value), nested_age);
    std::free(key);
    std::free(value);
    release_object(nested);
  }
  clean_json_parser(&p);
  std::fflush(stdout);
  return 0;
}

int encode() {
  JsonEncoder a;
  ini_encoder(&a);
  add_string(&a, "name", "tarsel");
  add_number(&a, "nb", 2, 25.698);
  add_integer(&a, "int", 846);
  add_string(&a, "aze", "rty");
  add_boolean(&a, "bool", 0);
  add_value(&a, "\"test\": \"aze\nrty\"");

  char* text = json_encode(&a);
  std::printf("Json\n%s\n", shown(text));
  std::free(text);

  JsonEncoder b;
  ini_encoder(&b);
  add_integer(&b, "vie", 42);
  add_object(&b, "obj", a);
  text = json_encode(&b);
  std::printf("\nJson 2\n%s\n", shown(text));
  std::free(text);

  text = json_encode(&b);
  JsonParser p{};
  bool parsed = text != nullptr && json_parse(&p, text) == 0;
  std::free(text);

  std::printf("\nParser\n");
  if (parsed) print_members(&p);
  JsonParser* nested = parsed ? get_object(&p, "obj") : nullptr;
  std::printf("\nParser 2\n");
  if (nested != nullptr) print_members(nested);
  release_object(nested);

  clean_json_encoder(&a);
  clean_json_encoder(&b);
  if (parsed) clean_json_parser(&p);
  std::fflush(stdout);
  return 0;
}

int serv() {
  char buffer[kReceiveMax + 1];
  ServerSocket* tcp = accept_one(kServPort);
  if (tcp == nullptr) return 0;
  if (!receive_text(tcp, buffer)) {
    close_stream(tcp);
    return 0;
  }
  std::printf("%s\n", buffer);
  std::fflush(stdout);
  close_stream(tcp);

  ServerSocket* udp = bind_udp(kServPort);
  if (udp == nullptr) return 0;
  if (receive_text(udp, buffer)) {
    std::printf("%s\n", buffer);
    std::fflush(stdout);
  }
  server_close(udp);
  return 0;
}

int serv_udp() {
  char buffer[kReceiveMax + 1];
  ServerSocket* udp = bind_udp(kUdpPort);
  if (udp == nullptr) return 0;
  if (receive_text(udp, buffer)) {
    udp->send(udp, QF_REPLY_PHRASE);
    // Printed only once the reply has gone out.
    std::printf("%s\n", buffer);
    std::fflush(stdout);
  }
  server_close(udp);
  return 0;
}

int serv_tcp() {
  char buffer[kReceiveMax + 1];
  ServerSocket* tcp = accept_one(kTcpPort);
  if (tcp == nullptr) return 0;
  if (receive_text(tcp, buffer)) {
    std::printf("%s\n", buffer);
    std::fflush(stdout);
    tcp->send(tcp, "Hello");
  }
  close_stream(tcp);
  return 0;
}

int handler(int client_id, JsonParser* body) {
  // Without a body (a GET request) there is no key to show: "none" stands in for it.
  char* value = body != nullptr ? get_value(body, "key") : nullptr;
  std::printf("Handler : %d - %s\n", client_id, shown(value));
  std::fflush(stdout);
  std::free(value);

  JsonEncoder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return 1;
}

void notify() {
  Client* client = get_client(0);
  if (client == nullptr) return;
  JsonEncoder body;
  ini_encoder(&body);
  add_string(&body, "etat", "ok");
  add_integer(&body, "value", 42);
  notify_client(client, "POST", "test", &body);
  clean_json_encoder(&body);
}

}  // namespace qf

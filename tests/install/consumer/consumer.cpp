// Uses the installed headers the way a server program does, and touches the modules that
// pull in the thread and mathematics libraries. Prints the encoded reply; 0 when it reads
// back as written.
#include <quillfeathers/error.h>
#include <quillfeathers/json_encoder.h>
#include <quillfeathers/json_parser.h>
#include <quillfeathers/quillfeathers_server.h>

#include <error.h>  // the C library's: the toolkit's error.h must not shadow it

#include <cstdio>
#include <cstdlib>

namespace {

int on_ping(int, qf::JsonParser*) {
  return 0;
}

}  // namespace

int main() {
  void (*c_library_error)(int, int, const char*, ...) = ::error;  // and qf::error beside it
  (void)c_library_error;
  qf::ini_server();
  qf::add_handler("POST", "ping", on_ping);
  bool registered = qf::arraylist_search(&qf::post, "ping") != nullptr;

  qf::JsonEncoder reply;
  qf::ini_encoder(&reply);
  qf::add_string(&reply, "etat", "ok");
  qf::add_integer(&reply, "id", 7);
  qf::add_number(&reply, "nb", 2, 0.5);
  char* text = qf::json_encode(&reply);
  qf::clean_json_encoder(&reply);

  qf::JsonParser parsed;
  bool read_back = qf::json_parse(&parsed, text) == 0;
  if (read_back) {
    read_back = parsed.key_count == 3 && qf::get_integer(&parsed, "id") == 7;
    qf::clean_json_parser(&parsed);
  }
  std::printf("%s\n", text);
  std::free(text);
  qf::arraylist_clean(&qf::post);
  return registered && read_back && qf::error.active == 0 ? 0 : 1;
}

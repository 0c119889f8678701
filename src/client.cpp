// client: the public registry calls of client.h, over the registry module, which keeps
// the records (registry.cpp).
#include "client.h"

#include <cstdlib>

#include "internal/registry.h"
#include "server_udp.h"

namespace qf {

// The registry owns copies of the program's endpoints, never the program's own.
int add_client(ServerSocket* request, ServerSocket* notification) {
  if (request == nullptr || notification == nullptr) return -1;
  ServerSocket* request_copy = server_clone(request);
  ServerSocket* notification_copy = server_clone(notification);
  int id = registry_add_from(request_copy, notification_copy, nullptr);
  if (id < 0) {
    std::free(request_copy);
    std::free(notification_copy);
  }
  return id;
}

Client* get_client(int id) {
  return registry_get(id);
}

void remove_client(int id) {
  registry_remove_id(id);
}

void clean_clientlist() {
  registry_clean();
}

int get_number_client() {
  return registry_ids_given();
}

void set_departure_handler(DepartureHandler handler) {
  registry_set_departure_handler(handler);
}

void set_session_handler(SessionHandler handler) {
  registry_set_session_handler(handler);
}

}  // namespace qf

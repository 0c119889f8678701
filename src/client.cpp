// client: the public registry calls of client.h, over the registry module, which keeps
// the records (registry.cpp).
#include "client.h"

#include "registry.h"

namespace qf {

int add_client(ServerSocket* request, ServerSocket* notification) {
  return registry_add_from(request, notification, nullptr);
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

}  // namespace qf

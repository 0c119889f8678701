// client: the registry of connected clients; an identifier is a client's position.
//
// The registry owns each client's two endpoint copies. All operations are thread-safe.
#pragma once

#include "server_tcp.h"

namespace qf {

struct Client {
  int id;
  ServerSocket* request;
  ServerSocket* notification;
};

// Registers copies of both endpoints (each holding the connection it just accepted);
// returns the new identifier.
int add_client(ServerSocket* request, ServerSocket* notification);
// The registered client, or null (never given, or removed).
Client* get_client(int id);
// Closes both connections and unregisters the client; unknown or removed ids are ignored.
void remove_client(int id);
// Removes every client and empties the registry; identifiers start again at 0.
void clean_clientlist();
// Clients added since the registry was last emptied, removed ones included.
int get_number_client();

}  // namespace qf

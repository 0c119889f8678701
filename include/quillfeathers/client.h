// client: the registry of connected clients; an identifier is a client's position.
//
// The registry owns each client's two endpoint copies. All operations are thread-safe.
// A removed client is unreachable through get_client. Its Client record stays as a
// small tombstone until clean_clientlist, so a thread still holding the Client* never
// holds a dangling pointer: every toolkit call given it fails cleanly, and its endpoint
// pointers lead to a closed endpoint (client_fd -1). What a live client holds besides
// (locks, endpoint copies) is released as soon as no thread uses it any more.
#pragma once

#include "server_tcp.h"

namespace qf {

struct Client {
  int id;
  ServerSocket* request;
  ServerSocket* notification;
};

// Registers copies of both endpoints (each holding the connection it just accepted);
// returns the new identifier, or -1 when memory runs out.
int add_client(ServerSocket* request, ServerSocket* notification);
// The registered client, or null (never given, or removed).
Client* get_client(int id);
// Closes both connections and unregisters the client; unknown or removed ids are ignored.
// A client thread still serving that client ends quietly.
void remove_client(int id);
// Removes every client and empties the registry; identifiers start again at 0.
// Client threads end quietly on their own; their records go when they have.
// Only safe when no other thread still uses a Client* it looked up before the call
// (that record is released here).
void clean_clientlist();
// Clients added since the registry was last emptied, removed ones included.
int get_number_client();

// Called once for every client that is removed, whatever removed it, with its
// identifier, after its connections are closed, on the thread that removed it. No lock
// of the toolkit is held during the call, so it may send to other clients. Null: none.
using DepartureHandler = void (*)(int client_id);
void set_departure_handler(DepartureHandler handler);

}  // namespace qf

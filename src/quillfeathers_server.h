// quillfeathers_server: handler tables, discovery, acceptance, request handling,
// replies and notifications.
#pragma once

#include "arraylist.h"
#include "client.h"
#include "json_encoder.h"

namespace qf {

extern ArrayList get, post;
extern const char* const error_code[2];
extern const char* const error_message[2];

void ini_server();
void add_handler(const char* method, const char* resource, HandlerFn fn);  // "POST" only
void add_get_handler(const char* resource, HandlerFn fn);                  // fills `get`

// 1 when the responder (resp. acceptor on port and port + 1) thread was started.
int launch_udp_server(int port);
int launch_tcp_server(int port);

int send_client(int client_id, const JsonEncoder* reply);
void send_err_client(int client_id, int index);
int notify_client(Client* client, const char* method, const char* resource,
                  const JsonEncoder* body);
int notify_all(const char* method, const char* resource, const JsonEncoder* body);
int receive_client(Client* client);

// Thread start routines.
void* udp_thread(void* endpoint);  // a bound SERV_UDP ServerSocket*
void* tcp_thread(void* pair);      // a ServerPair*
void* client_thread(void* id);     // the identifier, carried by value in the pointer

}  // namespace qf

// test: the map listing run by the executable, and demonstration routines.
//
// Everything prints to standard output. Threads: the listing keeps its output status
// in process-wide state and the demonstrations print and use fixed ports, so call them
// from one thread at a time; handler is the exception (any client thread may run it).
#pragma once

#include "json_parser.h"

namespace qf {

// Prints "Name : <name>\n" for every map file_list gives for "map" (working directory),
// then "Content :\n<content>\n" when file_get_content can read it (else that call's
// "file" line, and the listing goes on). 1 when listed, also when nothing qualifies;
// 0 when "map" is not a directory, after file_list's lines (25 when missing, then 41).
int files();
// The error number of the first write to standard output that failed during the last
// files() call (a full disk, a closed descriptor), or 0 when every write went out.
int files_output_error();

// The demonstrations return 0 whatever happens (handler: 1). Those with endpoints block
// with no timeout until a peer comes; one whose create, bind, accept or receive fails
// stops there, after that call's endpoint line, and releases what it made.
int parse();     // reads a sample object and prints its members and lookups
int encode();    // writes two sample objects, prints them and their reading back
int serv();      // one TCP message on port 8080, then one UDP datagram on port 8080
int serv_udp();  // on UDP port 18624: answers one datagram with the reply phrase, prints it
int serv_tcp();  // on TCP port 18642: prints one request and answers "Hello"
// A HandlerFn: prints "Handler : <client_id> - <body's "key" or none>\n" and replies
// {"code": 200, "etat": "ok"} with send_client; 1 even when the reply cannot go out.
int handler(int client_id, JsonParser* body);
// Notifies client 0, when registered, with "POST test" {"etat": "ok", "value": 42}.
void notify();

}  // namespace qf

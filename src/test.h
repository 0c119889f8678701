// test: the map listing run by the executable, and demonstration routines.
#pragma once

#include "json_parser.h"

namespace qf {

// Prints the name and content of every listed map of "map"; 1 when listed, 0 when
// "map" is not a directory.
int files();
// The error number of the first write to standard output that failed during the last
// files() call (a full disk, a closed descriptor), or 0 when every write went out.
int files_output_error();

int parse();
int encode();
int serv();
int serv_udp();
int serv_tcp();
int handler(int client_id, JsonParser* body);
void notify();

}  // namespace qf

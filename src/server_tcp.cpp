// server_tcp: under construction.
#include "server_tcp.h"

// server_udp: under construction.
#include "server_udp.h"

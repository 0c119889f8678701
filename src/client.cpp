// client: under construction.
#include "client.h"

// error: under construction.
#include "error.h"

// str: under construction.
#include "str.h"

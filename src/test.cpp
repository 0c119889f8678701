// test: under construction.
#include "test.h"

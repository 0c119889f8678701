// arraylist: under construction.
#include "arraylist.h"

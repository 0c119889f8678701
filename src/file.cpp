// file: under construction.
#include "file.h"

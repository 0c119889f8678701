// json_parser: under construction.
#include "json_parser.h"

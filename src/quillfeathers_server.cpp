// quillfeathers_server: under construction.
#include "quillfeathers_server.h"

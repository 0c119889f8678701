// quillfeathers_client: under construction.
#include "quillfeathers_client.h"

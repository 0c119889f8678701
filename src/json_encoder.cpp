// json_encoder: under construction.
#include "json_encoder.h"

// The executable: lists the maps of the working directory's "map".
#include "test.h"

int main() {
  return qf::files();
}

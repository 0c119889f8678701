// test: the map listing run by the executable, and demonstration routines that exercise
// the JSON codec, the endpoints, a sample handler and a sample notification by hand.
#include "test.h"

#include <cstdio>
#include <cstdlib>

#include "file.h"

namespace qf {

int files() {
  int count = 0;
  char** names = file_list("map", &count);
  if (count == -1) return 0;
  for (int i = 0; i < count; ++i) {
    std::printf("Name : %s\n", names[i]);
    std::fflush(stdout);  // the name precedes any diagnostic about its file
    char path[500];
    std::snprintf(path, sizeof path, "map/%s", names[i]);
    char* content = file_get_content(path);
    if (content != nullptr) {
      std::printf("Content :\n%s\n", content);
      std::free(content);
    }
    std::free(names[i]);
  }
  std::free(names);
  std::fflush(stdout);
  return 1;
}

}  // namespace qf

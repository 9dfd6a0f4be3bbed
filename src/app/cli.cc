#include "app/cli.h"

#include <cstdio>

namespace zelnor {

int cli(int /*argc*/, char** /*argv*/) {
  std::puts("zelnor: command line not built yet");
  return 0;
}

}  // namespace zelnor

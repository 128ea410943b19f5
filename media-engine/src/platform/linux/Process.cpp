/*
 * Ends the process without exit handlers, flushing stdout and stderr by hand first.
 */
#include "core/Process.h"

#include <cstdio>
#include <unistd.h>

namespace tolvan {

void forceExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void requestFullSpeed() {}

}  // namespace tolvan

#include "core/ExecutablePath.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tolvan {

std::string currentExecutablePath() {
  // /proc/self/exe does not report its target's length up front; grow until
  // the answer fits.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer[static_cast<size_t>(n)] = '\0';
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  char resolved[PATH_MAX];
  if (::realpath(buffer.data(), resolved)) return resolved;
  return buffer.data();
}

}  // namespace tolvan

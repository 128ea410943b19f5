#include "ipc/StdioTransport.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace tolvan {

std::unique_ptr<Transport> createStdioTransport() { return std::make_unique<StdioTransport>(); }

bool StdioTransport::open(std::string&) { return true; }

ssize_t StdioTransport::read(char* buffer, size_t size) {
  if (closed_.load()) return 0;
  ssize_t n;
  do {
    n = ::read(STDIN_FILENO, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool StdioTransport::writeAll(const char* data, size_t size) {
  if (closed_.load()) return false;
  if (std::fwrite(data, 1, size, stdout) < size) return false;
  return std::fflush(stdout) == 0;
}

void StdioTransport::close() { closed_.store(true); }

}  // namespace tolvan

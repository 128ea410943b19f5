#include "ipc/StdioTransport.h"

#include <cerrno>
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
  // Straight to the descriptor, never through stdout's buffer: a writer
  // left blocked by an app that stopped reading then holds no stdio lock or
  // buffered bytes that the process's exit would wait to flush.
  size_t written = 0;
  while (written < size) {
    if (closed_.load()) return false;
    const ssize_t n = ::write(STDOUT_FILENO, data + written, size - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

void StdioTransport::close() { closed_.store(true); }

}  // namespace tolvan

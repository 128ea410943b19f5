// A byte stream to the app: a Unix socket the app listens on, or our own
// standard input and output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tolvan {

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects or prepares; on failure fills `error` and returns false.
  virtual bool open(std::string& error) = 0;
  // Blocks until bytes arrive: >0 bytes read, 0 end of stream, <0 error.
  virtual ssize_t read(char* buffer, size_t size) = 0;
  virtual bool writeAll(const char* data, size_t size) = 0;
  // May be called from another thread than the reader.
  virtual void close() = 0;
  // Whether close() makes a blocked read() return.
  virtual bool canInterruptRead() const { return true; }
  virtual std::string describe() const = 0;
};

// A client of the Unix socket at `path` (it never binds or listens).
std::unique_ptr<Transport> createLocalSocketTransport(const std::string& path);
std::unique_ptr<Transport> createStdioTransport();

}  // namespace tolvan

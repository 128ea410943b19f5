#pragma once

#include <atomic>

#include "ipc/Transport.h"

namespace tolvan {

// Standard input and output. close() cannot interrupt a read that is already
// blocked on standard input, nor a write blocked on standard output; the
// channel detaches such a reader or writer.
class StdioTransport final : public Transport {
 public:
  bool open(std::string& error) override;
  ssize_t read(char* buffer, size_t size) override;
  bool writeAll(const char* data, size_t size) override;
  void close() override;
  bool canInterruptRead() const override { return false; }
  std::string describe() const override { return "stdio"; }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace tolvan

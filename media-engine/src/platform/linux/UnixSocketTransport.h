#pragma once

#include <atomic>
#include <string>

#include "ipc/Transport.h"

namespace tolvan {

// Client end of a Unix stream socket. Linux has no SO_NOSIGPIPE: every send
// uses MSG_NOSIGNAL and the process ignores SIGPIPE.
class UnixSocketTransport final : public Transport {
 public:
  // Longest path accepted; the 104th byte would not fit the address with its
  // terminating zero on every platform the app runs on.
  static constexpr size_t kMaxPathBytes = 103;

  explicit UnixSocketTransport(std::string path) : path_(std::move(path)) {}
  ~UnixSocketTransport() override;

  bool open(std::string& error) override;
  ssize_t read(char* buffer, size_t size) override;
  bool writeAll(const char* data, size_t size) override;
  void close() override;
  std::string describe() const override { return "unix socket " + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvan

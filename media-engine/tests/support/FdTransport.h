// A transport over any descriptor (one end of a socketpair, the read end of
// a pipe), for channel tests that drive the other end themselves.
#pragma once

#include <atomic>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/Transport.h"

namespace tolvan::test {

class FdTransport final : public Transport {
 public:
  explicit FdTransport(int fd, bool interruptible = true)
      : fd_(fd), interruptible_(interruptible) {}
  ~FdTransport() override { ::close(fd_); }
  bool open(std::string&) override { return true; }
  ssize_t read(char* buffer, size_t size) override {
    const ssize_t n = ::read(fd_, buffer, size);
    return (n < 0 && closed_.load()) ? 0 : n;
  }
  bool writeAll(const char* data, size_t size) override {
    return ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  void close() override {
    if (!closed_.exchange(true) && interruptible_) ::shutdown(fd_, SHUT_RDWR);
  }
  bool canInterruptRead() const override { return interruptible_; }
  std::string describe() const override { return "test fd"; }

 private:
  int fd_;
  bool interruptible_;
  std::atomic<bool> closed_{false};
};

}  // namespace tolvan::test

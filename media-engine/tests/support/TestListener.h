// A stand-in for the app's side of a stream: listens on 127.0.0.1 and takes
// each connection in turn in the next of the given modes (the last mode
// stays for the rest): read everything, close right after the token line,
// never read (until `drain` makes it read everything from then on), or read
// everything but stop while reading is paused.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::test {

class TestListener {
 public:
  enum class Mode { READ, CLOSE_AFTER_TOKEN, NEVER_READ, PAUSABLE };

  explicit TestListener(std::vector<Mode> modes = {Mode::READ});
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  int port() const { return port_; }
  size_t connections() const;
  // Everything connection `index` sent so far, the token line included.
  std::string received(size_t index) const;
  // The sender closed connection `index`.
  bool ended(size_t index) const;
  // Connections that never read start reading everything, and see the end
  // of their stream.
  void drain();
  // PAUSABLE connections stop reading until `resumeReading`; their small
  // window fills soon after.
  void pauseReading();
  void resumeReading();
  // Writes what connection `index` sent after its token line into `path`.
  bool saveBody(size_t index, const std::string& path) const;

 private:
  struct Connection {
    int fd = -1;
    std::string bytes;
    bool ended = false;
  };

  void acceptLoop();
  void serve(size_t index, Mode mode);

  std::vector<Mode> modes_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int drainFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace tolvan::test

/*
 * Runs one thread that accepts connections and one more for each of them. Each connection's thread
 * appends what it receives to its entry in connections_, and the accessors read those entries
 * under the same mutex. Two pipes serve as lasting signals: their bytes are never read, so one
 * byte wakes every thread that polls the pipe. The wake pipe ends all the threads, and the drain
 * pipe releases the connections that never read.
 */
#include "support/TestListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace tolvan::test {

TestListener::TestListener(std::vector<Mode> modes) : modes_(std::move(modes)) {
  // Also keeps modes_.size() - 1 from wrapping round in acceptLoop.
  if (modes_.empty()) modes_.push_back(Mode::READ);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listening socket is shared, so a single such mode shrinks the window of every connection.
  for (Mode mode : modes_) {
    if (mode != Mode::NEVER_READ && mode != Mode::PAUSABLE) continue;
    // A small window, inherited by accepted sockets, so that a sender
    // fills it at once.
    const int small = 4096;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    break;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel pick a free port, which getsockname then tells.
  address.sin_port = 0;
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 8);
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
  if (::pipe2(drainFds_, O_CLOEXEC) != 0) drainFds_[0] = drainFds_[1] = -1;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestListener::~TestListener() {
  if (wakeFds_[1] >= 0) {
    const char byte = 1;
    (void)!::write(wakeFds_[1], &byte, 1);
  }
  // Joined first: only this thread adds to threads_, so the list is final afterwards.
  acceptThread_.join();
  for (auto& thread : threads_) thread.join();
  for (auto& connection : connections_) {
    if (connection.fd >= 0) ::close(connection.fd);
  }
  ::close(listenFd_);
  for (int fd : {wakeFds_[0], wakeFds_[1], drainFds_[0], drainFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TestListener::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = connections_.size();
      connections_.push_back({fd, {}, false});
    }
    // With two modes, the third connection (index 2) gets min(2, 1) = 1, the last mode.
    const Mode mode = modes_[std::min(index, modes_.size() - 1)];
    threads_.emplace_back([this, index, mode] { serve(index, mode); });
  }
}

void TestListener::serve(size_t index, Mode mode) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = connections_[index].fd;
  }
  if (mode == Mode::NEVER_READ) {
    // Left readable once written, so every waiting connection wakes.
    pollfd fds[2] = {{drainFds_[0], POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    if (fds[1].revents != 0) return;
  }
  char buffer[65536];
  for (;;) {
    // poll skips a negative descriptor, so a paused connection leaves its bytes in the kernel and
    // the sender's window fills. A thread already waiting in poll when the pause comes still does
    // one more read.
    const bool paused = mode == Mode::PAUSABLE && paused_;
    // While paused only the wake-up is watched, looking again every 20 ms.
    pollfd fds[2] = {{paused ? -1 : fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, paused ? 20 : -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (paused) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up afresh under the lock, since a newly accepted connection can move the vector's
    // elements.
    Connection& connection = connections_[index];
    // Zero means the sender closed; an error counts as the end too.
    if (got <= 0) {
      connection.ended = true;
      return;
    }
    connection.bytes.append(buffer, static_cast<size_t>(got));
    // Searches everything received so far, so a token line split over several reads is found. Here
    // this side closes, so `ended` stays false, and -1 keeps the destructor from closing the
    // descriptor again.
    if (mode == Mode::CLOSE_AFTER_TOKEN && connection.bytes.find('\n') != std::string::npos) {
      ::close(connection.fd);
      connection.fd = -1;
      return;
    }
  }
}

void TestListener::drain() {
  const char byte = 1;
  if (drainFds_[1] >= 0) (void)!::write(drainFds_[1], &byte, 1);
}

void TestListener::pauseReading() { paused_ = true; }

void TestListener::resumeReading() { paused_ = false; }

size_t TestListener::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

std::string TestListener::received(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index not accepted yet gives an empty string, just like a connection that has sent nothing.
  return index < connections_.size() ? connections_[index].bytes : std::string();
}

bool TestListener::ended(size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < connections_.size() && connections_[index].ended;
}

bool TestListener::saveBody(size_t index, const std::string& path) const {
  // One copy serves both the search and the write, so bytes arriving meanwhile don't matter. For
  // "ab\nxyz" the newline is at 2 and the 3 bytes from offset 3 are written.
  const std::string bytes = received(index);
  const size_t newline = bytes.find('\n');
  if (newline == std::string::npos) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data() + newline + 1, static_cast<std::streamsize>(bytes.size() - newline - 1));
  return static_cast<bool>(out);
}

}  // namespace tolvan::test

/*
 * Runs a client connection over one stream socket. open() must succeed before read() or writeAll()
 * is used. close() marks the transport closed and ends a pending read, while the descriptor is
 * released with the object, which must therefore outlive any thread still using it.
 */
#include "platform/linux/UnixSocketTransport.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvan {

std::unique_ptr<Transport> createLocalSocketTransport(const std::string& path) {
  return std::make_unique<UnixSocketTransport>(path);
}

UnixSocketTransport::~UnixSocketTransport() {
  if (fd_ >= 0) {
    if (!closed_.load()) ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

bool UnixSocketTransport::open(std::string& error) {
  // Checked before any system call, so an over-long path never reaches the
  // kernel truncated.
  if (path_.size() > kMaxPathBytes) {
    error = "Socket path is too long for a Unix domain socket: " + path_;
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("socket() failed: ") + std::strerror(errno);
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero is copied too: a path of 103 bytes fills 104.
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // When connecting fails, fd_ stays set and the destructor closes it.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "Could not connect to " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

ssize_t UnixSocketTransport::read(char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // After close(), a receive error reads as 0, like a peer ending the stream; -1 is left for
  // failures while open.
  if (n < 0) return closed_.load() ? 0 : -1;
  return n;
}

bool UnixSocketTransport::writeAll(const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    // A send may take only part of the data, so each round resumes at the first unsent byte.
    const ssize_t n = ::send(fd_, data + written, size - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

void UnixSocketTransport::close() {
  if (closed_.exchange(true)) return;
  // Shutting down (not closing) wakes a blocked recv while the descriptor
  // stays valid for the reader; the destructor closes it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tolvan

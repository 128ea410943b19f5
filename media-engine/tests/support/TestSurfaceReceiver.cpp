/*
 * Takes messages off a SOCK_SEQPACKET connection and turns each into a ReceivedSurface that owns a
 * shared mapping of the surface it came with. The connection comes either from the listener,
 * accepted on the first receive, or ready-made through fromSocket. Pixels and the use count are
 * read straight from the mapping, so giving a use back acts on memory shared with the sender.
 */
#include "support/TestSurfaceReceiver.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace tolvan::test {

namespace wire = surface_wire;

uint32_t ReceivedSurface::useCount() const {
  return wire::useCountOf(header()).load();
}

uint32_t ReceivedSurface::pixel(uint32_t x, uint32_t y) const {
  // Rows are bytesPerRow apart, which may exceed width times 4, and start after the header. Bytes
  // 10 20 30 ff (hex) in memory give 0xff302010. Neither the coordinates nor the mapping are
  // checked here.
  const uint8_t* at =
      mapping.get() + wire::kSurfaceHeaderSize + size_t{y} * header().bytesPerRow + size_t{x} * 4;
  return uint32_t{at[3]} << 24 | uint32_t{at[2]} << 16 | uint32_t{at[1]} << 8 | at[0];
}

void ReceivedSurface::release() const { wire::giveBackUse(header()); }

TestSurfaceReceiver::TestSurfaceReceiver(std::string name) : name_(std::move(name)) {
  sockaddr_un address;
  socklen_t length = 0;
  // On failure the listener stays at -1, which listening() reports; the constructor doesn't throw.
  if (!wire::abstractAddress(name_, address, length)) return;
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 4) != 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

std::unique_ptr<TestSurfaceReceiver> TestSurfaceReceiver::fromSocket(int connected) {
  std::unique_ptr<TestSurfaceReceiver> receiver(new TestSurfaceReceiver);
  receiver->connection_ = connected;
  return receiver;
}

TestSurfaceReceiver::~TestSurfaceReceiver() { close(); }

void TestSurfaceReceiver::close() {
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
  connection_ = listener_ = -1;
}

// Leaves the listener open, but receive() calls this only while there is no connection, so one
// peer is served at a time.
bool TestSurfaceReceiver::accept(std::chrono::milliseconds bound) {
  pollfd ready{listener_, POLLIN, 0};
  if (listener_ < 0 || ::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

std::optional<ReceivedSurface> TestSurfaceReceiver::receive(std::chrono::milliseconds bound) {
  if (connection_ < 0 && !accept(bound)) return std::nullopt;
  pollfd ready{connection_, POLLIN, 0};
  // The bound applies afresh here, so a first call that also has to accept can take up to twice as
  // long.
  if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
  ReceivedSurface received;
  const wire::ReceivedMessage message = wire::receiveMessage(connection_, 0, 4);
  if (message.length <= 0) return std::nullopt;
  received.length = static_cast<size_t>(message.length);
  received.message = message.message();
  const std::vector<int>& descriptors = message.descriptors;
  received.descriptors = static_cast<int>(descriptors.size());
  // Only the first descriptor is mapped. The others are closed so they don't leak, while the count
  // still tells the test how many arrived.
  for (size_t i = 1; i < descriptors.size(); ++i) ::close(descriptors[i]);
  // A message without a descriptor is still returned, with a null mapping: header(), pixel() and
  // release() must not be called on it.
  if (descriptors.empty()) return received;
  const int fd = descriptors[0];
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    received.inode = status.st_ino;
    received.size = static_cast<size_t>(status.st_size);
    void* mapping = ::mmap(nullptr, received.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping != MAP_FAILED) {
      const size_t size = received.size;
      // The deleter keeps its own copy of the size because the mapping can outlive this struct.
      // The mapping also stays valid once the descriptor is closed below.
      received.mapping.reset(static_cast<uint8_t*>(mapping),
                             [size](uint8_t* at) { ::munmap(at, size); });
    }
  }
  ::close(fd);
  return received;
}

}  // namespace tolvan::test

// The app's side of the shared-surface transport, for tests: a SOCK_SEQPACKET
// receiver in the abstract namespace (or one end of a socket pair) that
// takes the engine's messages with their surfaces, maps each surface and
// lets the test read its pixels and give its use count back. Every wait is
// bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/SurfaceWire.h"

namespace tolvan::test {

struct ReceivedSurface {
  surface_wire::SurfaceMessage message{};
  size_t length = 0;       // bytes the read returned
  int descriptors = 0;     // descriptors that came with it
  ino_t inode = 0;         // tells the ring's surfaces apart
  std::shared_ptr<uint8_t> mapping;  // unmapped with the last copy
  size_t size = 0;

  surface_wire::SurfaceHeader& header() const {
    return *reinterpret_cast<surface_wire::SurfaceHeader*>(mapping.get());
  }
  uint32_t useCount() const;
  // The BGRA bytes of one pixel, as 0xAARRGGBB.
  uint32_t pixel(uint32_t x, uint32_t y) const;
  // Gives the count back, as the app's release does.
  void release() const;
};

class TestSurfaceReceiver {
 public:
  // Listens under `name` in the abstract namespace.
  explicit TestSurfaceReceiver(std::string name);
  // Reads from one end of a connected pair instead (owned).
  static std::unique_ptr<TestSurfaceReceiver> fromSocket(int connected);
  ~TestSurfaceReceiver();
  TestSurfaceReceiver(const TestSurfaceReceiver&) = delete;
  TestSurfaceReceiver& operator=(const TestSurfaceReceiver&) = delete;

  const std::string& name() const { return name_; }
  bool listening() const { return listener_ >= 0; }
  // The next message; accepts the connection first when there is none yet.
  std::optional<ReceivedSurface> receive(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Closes the connection and stops listening: the receiver is gone.
  void close();

 private:
  TestSurfaceReceiver() = default;
  bool accept(std::chrono::milliseconds bound);

  std::string name_;
  int listener_ = -1;
  int connection_ = -1;
};

}  // namespace tolvan::test

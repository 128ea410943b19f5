/*
 * Implements VirtualCameraSender over state shared by the whole process, so a test steers and
 * inspects it through free functions without holding the sender. open() and connected() read a
 * flag each. send() stores a copy of the frame under the mutex before it raises the count, so a
 * frame that has been counted is already stored. Nothing resets the count, so tests compare it
 * with an earlier reading.
 */
#include "TestCameraSender.h"

#include <atomic>
#include <mutex>

#include "output/VirtualCameraSender.h"

namespace tolvan {
namespace {

std::atomic<bool> opens{true};
std::atomic<bool> inUse{false};
std::atomic<uint64_t> received{0};
std::mutex lastMutex;
std::vector<uint8_t> last;

}  // namespace

struct VirtualCameraSender::Impl {};

std::unique_ptr<VirtualCameraSender> VirtualCameraSender::open(std::string& message) {
  if (!opens) {
    message = "The test camera is closed";
    return nullptr;
  }
  return std::unique_ptr<VirtualCameraSender>(new VirtualCameraSender(std::make_unique<Impl>()));
}

VirtualCameraSender::VirtualCameraSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VirtualCameraSender::~VirtualCameraSender() = default;

void VirtualCameraSender::send(const uint8_t* frame) {
  {
    std::lock_guard<std::mutex> lock(lastMutex);
    last.assign(frame, frame + kFrameBytes);
  }
  ++received;
}

bool VirtualCameraSender::connected() const { return inUse; }

namespace test {

void setCameraOpens(bool value) { opens = value; }
void setCameraInUse(bool value) { inUse = value; }
uint64_t cameraFramesReceived() { return received; }
std::vector<uint8_t> lastCameraFrame() {
  std::lock_guard<std::mutex> lock(lastMutex);
  return last;
}

}  // namespace test
}  // namespace tolvan

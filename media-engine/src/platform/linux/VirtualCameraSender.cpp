// This platform has no system camera the engine can offer pictures to: a
// Linux one needs a loopback kernel module the engine can't rely on, so the
// camera never opens. Built as the library tolvan_camera_sender, apart from
// the engine library; define nothing else here, so that a test executable
// whose own sender defines these members never pulls this file in.
#include "output/VirtualCameraSender.h"

namespace tolvan {

struct VirtualCameraSender::Impl {};

std::unique_ptr<VirtualCameraSender> VirtualCameraSender::open(std::string& message) {
  message = "Virtual Camera is only available on Windows for now";
  return nullptr;
}

VirtualCameraSender::VirtualCameraSender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VirtualCameraSender::~VirtualCameraSender() = default;

void VirtualCameraSender::send(const uint8_t*) {}

bool VirtualCameraSender::connected() const { return false; }

}  // namespace tolvan

// Shared GPU surfaces are not made on this platform yet: the frame surfaces
// refuse "iosurface" before they try.
#include "output/SharedSurfaceTransport.h"

namespace tolvan {

bool SharedSurfaceTransport::supported() { return false; }

std::unique_ptr<SharedSurfaceTransport> SharedSurfaceTransport::create(const std::string&,
                                                                       std::string& error) {
  error = "Shared GPU surfaces (IOSurface) are macOS only";
  return nullptr;
}

}  // namespace tolvan

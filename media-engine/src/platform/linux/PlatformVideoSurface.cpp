#include "surface/PlatformVideoSurface.h"

namespace tolvan {

// Native views are not offered here: every picture renders headless.
std::unique_ptr<PlatformVideoSurface> createPlatformVideoSurface(const std::string&) {
  return nullptr;
}

}  // namespace tolvan

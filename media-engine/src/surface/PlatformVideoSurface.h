// The platform's native view that a video sink draws into, embedded in one of
// the app's windows. Callers open it once after creation, set a parent on a
// new parent handle, place it on every update, ask for the render handle when
// a sink needs it, check that it is alive before reusing it and close it
// before destroying it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "surface/SurfacePlacement.h"

namespace tolvan {

class PlatformVideoSurface {
 public:
  virtual ~PlatformVideoSurface() = default;
  virtual bool open(std::string& message) = 0;
  virtual void setParent(uint64_t parentHandle) = 0;
  virtual void place(const SurfacePlacement& placement) = 0;
  virtual uint64_t renderHandle() = 0;
  // False once the view was closed together with its window.
  virtual bool alive() = 0;
  virtual void close() = 0;
};

// The platform's factory; null where the platform has no native views.
std::unique_ptr<PlatformVideoSurface> createPlatformVideoSurface(const std::string& surfaceId);

}  // namespace tolvan

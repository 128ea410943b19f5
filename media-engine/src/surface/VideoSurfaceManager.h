// The native video surfaces by surface id ("preview", "program",
// "thumbnail:" + input id, "output:" + output id): made on demand, placed in
// the app's window and handed to video sinks as render handles. Where the
// platform cannot make native views, every request fails with one fixed
// message and the pictures render headless. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Json.h"
#include "surface/PlatformVideoSurface.h"
#include "surface/SurfacePlacement.h"

namespace tolvan {

class VideoSurfaceManager {
 public:
  using Factory = std::function<std::unique_ptr<PlatformVideoSurface>(const std::string& id)>;

  struct Entry {
    std::unique_ptr<PlatformVideoSurface> surface;
    uint64_t parentHandle = 0;  // 0 while no parent is set
    SurfacePlacement placement;
  };

  static constexpr const char* kUnsupportedMessage =
      "Native video surfaces are not supported on this platform yet";

  explicit VideoSurfaceManager(Factory factory = createPlatformVideoSurface);
  ~VideoSurfaceManager();
  VideoSurfaceManager(const VideoSurfaceManager&) = delete;
  VideoSurfaceManager& operator=(const VideoSurfaceManager&) = delete;

  // The surface's entry, made when needed; null with `message` filled when
  // the surface cannot be had.
  Entry* ensure(const std::string& id, std::string& message);
  std::optional<uint64_t> renderHandle(const std::string& id);
  bool update(const std::string& id, uint64_t parentHandle, const SurfacePlacement& placement,
              std::string& message);
  void destroy(const std::string& id);
  void destroyAll();
  bool supported() const { return !unsupported_; }
  // {id: {"attached", "visible", "origin": {x, y}, "rect": {x, y, width, height}}}
  Json describe() const;

 private:
  Factory factory_;
  std::map<std::string, Entry> entries_;
  bool unsupported_ = false;
};

}  // namespace tolvan

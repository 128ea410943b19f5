// The frame surfaces of the engine, by surface id: starting one (or
// replacing it under its id), removing it on request or after its own
// failure, and stopping them all first at shutdown.
//
// A failed surface reports through its failure callback: a warning, then its
// removal in a later main-loop turn, applied only while the id still holds
// the same generation (a count of `set` calls), so that a surface replaced
// meanwhile is never removed by its predecessor's failure.
//
// Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/Json.h"
#include "output/FrameSurface.h"

namespace tolvan {

class FrameSurfaces {
 public:
  using TapResolver = std::function<std::shared_ptr<MediaTap>(const FrameSurfaceSpec& spec)>;

  FrameSurfaces(TapResolver resolveTap, FrameSurface::BackendProvider backend,
                FrameSurface::CallbacksFactory callbacksFor);
  ~FrameSurfaces();
  FrameSurfaces(const FrameSurfaces&) = delete;
  FrameSurfaces& operator=(const FrameSurfaces&) = delete;

  // Stops a surface of that id, then starts the new one; false with
  // `message`, and then no surface is left under the id.
  bool set(const std::string& surfaceId, const FrameSurfaceSpec& spec, std::string& message);
  // False for an unknown id.
  bool remove(const std::string& surfaceId);
  void stopAll();
  // An input of that id was added or removed: the surfaces of its frames
  // take them from the input now under the id, or stop their pipelines
  // until one comes.
  void followInput(const std::string& inputId);
  // Whether shared GPU surfaces can work now; false with `message` if not.
  bool canShareSurfaces(std::string& message) const;
  // {"surfaces": [...]} in byte order of the ids.
  Json describe() const;

  const FrameSurface* find(const std::string& surfaceId) const;

 private:
  void onFailure(const std::string& surfaceId, uint64_t generation, const std::string& message);

  TapResolver resolveTap_;
  FrameSurface::BackendProvider backend_;
  FrameSurface::CallbacksFactory callbacksFor_;
  std::map<std::string, std::unique_ptr<FrameSurface>> surfaces_;
  std::map<std::string, uint64_t> generations_;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

/*
 * Keeps the frame surfaces in a map by id and gives each what it needs from the engine: a tap
 * found from its spec, a backend, and callbacks for its pipeline. A surface enters the map only
 * after it has started, along with the generation number its failure callback carries. Failures
 * come back through that callback and end in the same removal a request uses. Callbacks that may
 * outlive this object check a shared alive flag before touching it.
 */
#include "output/FrameSurfaces.h"

#include <utility>

#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {

FrameSurfaces::FrameSurfaces(TapResolver resolveTap, FrameSurface::BackendProvider backend,
                             FrameSurface::CallbacksFactory callbacksFor)
    : resolveTap_(std::move(resolveTap)),
      backend_(std::move(backend)),
      callbacksFor_(std::move(callbacksFor)) {}

FrameSurfaces::~FrameSurfaces() {
  *alive_ = false;
  stopAll();
}

bool FrameSurfaces::set(const std::string& surfaceId, const FrameSurfaceSpec& spec,
                        std::string& message) {
  // The old surface goes before the new one is even resolved, so a failed replacement doesn't
  // bring it back.
  if (const auto old = surfaces_.find(surfaceId); old != surfaces_.end()) {
    old->second->stop();
    surfaces_.erase(old);
    generations_.erase(surfaceId);
  }
  std::shared_ptr<MediaTap> tap = resolveTap_ ? resolveTap_(spec) : nullptr;
  if (!tap) {
    message = "No " + spec.source + (spec.sourceId.empty() ? "" : " " + spec.sourceId) +
              " to show";
    return false;
  }
  const bool sourceFrames = spec.source == "input-source";
  std::optional<CompositionBackend> backend;
  // An input's source frames skip the composition backend and use the system-memory fallback, as
  // their rebuilds do.
  if (!sourceFrames && backend_) backend = backend_();
  // Every attempt that finds a tap takes a new number, even if its start then fails, so numbers
  // aren't reused.
  const uint64_t generation = ++generation_;
  auto surface = std::make_unique<FrameSurface>(
      surfaceId, spec, backend.value_or(frameSurfaceFallbackBackend()), std::move(tap),
      callbacksFor_,
      [this, alive = std::weak_ptr<bool>(alive_), surfaceId, generation](const std::string& why) {
        const auto held = alive.lock();
        if (held && *held) onFailure(surfaceId, generation, why);
      });
  surface->rebuildBackend = [this, alive = std::weak_ptr<bool>(alive_),
                             sourceFrames]() -> std::optional<CompositionBackend> {
    const auto held = alive.lock();
    if (!held || !*held) return std::nullopt;
    // An input's source frames come in system memory.
    if (sourceFrames) return frameSurfaceFallbackBackend();
    return backend_ ? backend_() : std::nullopt;
  };
  // On failure the surface is destroyed on return and neither map has gained an entry.
  if (!surface->start(message)) return false;
  surfaces_[surfaceId] = std::move(surface);
  generations_[surfaceId] = generation;
  return true;
}

void FrameSurfaces::onFailure(const std::string& surfaceId, uint64_t generation,
                              const std::string& message) {
  log::warning(Subsystem::ENGINE, "Frame surface " + surfaceId + " stopped: " + message);
  // Never inside one of the surface's own operations.
  postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), surfaceId, generation] {
    const auto held = alive.lock();
    if (!held || !*held) return;
    const auto it = generations_.find(surfaceId);
    // If generation 4 fails and a new surface takes the id as 5 before this turn, the numbers
    // differ and the new one stays.
    if (it != generations_.end() && it->second == generation) remove(surfaceId);
  });
}

bool FrameSurfaces::remove(const std::string& surfaceId) {
  const auto it = surfaces_.find(surfaceId);
  if (it == surfaces_.end()) return false;
  it->second->stop();
  surfaces_.erase(it);
  generations_.erase(surfaceId);
  return true;
}

void FrameSurfaces::stopAll() {
  // Every surface is stopped before any is destroyed.
  for (auto& [id, surface] : surfaces_) surface->stop();
  surfaces_.clear();
}

void FrameSurfaces::followInput(const std::string& inputId) {
  for (auto& [id, surface] : surfaces_) {
    const FrameSurfaceSpec& spec = surface->spec();
    if ((spec.source == "input" || spec.source == "input-source") && spec.sourceId == inputId) {
      // A tap that no longer resolves is passed on as null, which pauses the surface but keeps it
      // in the map.
      surface->follow(resolveTap_ ? resolveTap_(spec) : nullptr);
    }
  }
}

bool FrameSurfaces::canShareSurfaces(std::string& message) const {
  if (!SharedSurfaceTransport::supported()) {
    message = "Shared GPU surfaces (IOSurface) are macOS only";
    return false;
  }
  // The backend is asked for at each call, because the answer describes the present composition.
  const std::optional<CompositionBackend> backend = backend_ ? backend_() : std::nullopt;
  if (!backend) {
    message = "Nothing is composed yet";
    return false;
  }
  // Frames in system memory are written into the surfaces directly.
  if (backend->id == "gl" || !backend->memory) return true;
  message = "IOSurface frames need the OpenGL composition backend (this is " + backend->id + ")";
  return false;
}

Json FrameSurfaces::describe() const {
  Json surfaces = Json::array();
  for (const auto& [id, surface] : surfaces_) surfaces.push_back(surface->describe());
  return {{"surfaces", std::move(surfaces)}};
}

const FrameSurface* FrameSurfaces::find(const std::string& surfaceId) const {
  const auto it = surfaces_.find(surfaceId);
  return it == surfaces_.end() ? nullptr : it->second.get();
}

}  // namespace tolvan

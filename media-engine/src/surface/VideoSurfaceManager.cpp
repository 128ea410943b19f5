/*
 * Keeps one native view per id and makes it on first use. Both renderHandle() and update() go
 * through ensure(), so either may come first, and a view can be asked for its handle before it has
 * a parent. A missing platform view is remembered for good, while a failed open is not.
 */
#include "surface/VideoSurfaceManager.h"

#include "core/Log.h"

namespace tolvan {

VideoSurfaceManager::VideoSurfaceManager(Factory factory) : factory_(std::move(factory)) {}

// Closes the views first, as they must be closed before they are destroyed.
VideoSurfaceManager::~VideoSurfaceManager() { destroyAll(); }

VideoSurfaceManager::Entry* VideoSurfaceManager::ensure(const std::string& id,
                                                        std::string& message) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    if (it->second.surface->alive()) return &it->second;
    log::info(Subsystem::OUTPUT,
              "Video surface " + id + " was closed with its window — making it again");
    it->second.surface->close();
    // Dropping the entry also resets the parent handle to 0, so the next update with a real parent
    // sets it on the new view.
    entries_.erase(it);
  }
  if (unsupported_) {
    message = kUnsupportedMessage;
    return nullptr;
  }
  // An empty factory counts as a platform without native views.
  std::unique_ptr<PlatformVideoSurface> surface = factory_ ? factory_(id) : nullptr;
  if (!surface) {
    // Remembered, so the platform is asked once and the line logged once.
    unsupported_ = true;
    message = kUnsupportedMessage;
    log::info(Subsystem::OUTPUT, message + " — outputs render headless");
    return nullptr;
  }
  // No entry is stored on failure, so the next request tries again.
  if (!surface->open(message)) {
    log::error(Subsystem::OUTPUT, "Could not create video surface " + id + ": " + message);
    return nullptr;
  }
  Entry& entry = entries_[id];
  entry.surface = std::move(surface);
  return &entry;
}

std::optional<uint64_t> VideoSurfaceManager::renderHandle(const std::string& id) {
  std::string message;
  Entry* entry = ensure(id, message);
  if (!entry) return std::nullopt;
  return entry->surface->renderHandle();
}

bool VideoSurfaceManager::update(const std::string& id, uint64_t parentHandle,
                                 const SurfacePlacement& placement, std::string& message) {
  Entry* entry = ensure(id, message);
  if (!entry) return false;
  // The parent is set only when it changes, and before placing, because the rectangle is relative
  // to the parent window. A new view updated with handle 0 gets no setParent() call.
  if (parentHandle != entry->parentHandle) {
    entry->surface->setParent(parentHandle);
    entry->parentHandle = parentHandle;
  }
  entry->placement = placement;
  entry->surface->place(entry->placement);
  return true;
}

void VideoSurfaceManager::destroy(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.surface->close();
  entries_.erase(it);
}

void VideoSurfaceManager::destroyAll() {
  for (auto& [id, entry] : entries_) entry.surface->close();
  entries_.clear();
}

// Reports the last values given to update(), without asking the views; an entry made by
// renderHandle() alone shows as unattached and invisible.
Json VideoSurfaceManager::describe() const {
  Json out = Json::object();
  for (const auto& [id, entry] : entries_) {
    const SurfacePlacement& p = entry.placement;
    out[id] = {{"attached", entry.parentHandle != 0},
               {"visible", p.visible},
               {"origin", {{"x", p.contentX}, {"y", p.contentY}}},
               {"rect", {{"x", p.x}, {"y", p.y}, {"width", p.width}, {"height", p.height}}}};
  }
  return out;
}

}  // namespace tolvan

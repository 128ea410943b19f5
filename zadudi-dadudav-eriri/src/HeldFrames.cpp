/*
 * Maps numeric ids to mapped surfaces, with one mutex guarding both the table and the id counter.
 * Taking a frame out does not return its use count; that is a separate call to giveBack, which
 * needs the mapping still alive.
 */
#include "HeldFrames.h"

#include "platform/linux/SurfaceWire.h"

namespace tolvan {

void giveBack(const MappedSurface& surface) {
  surface_wire::giveBackUse(*reinterpret_cast<surface_wire::SurfaceHeader*>(surface.mapping));
}

HeldFrames& HeldFrames::instance() {
  // Never destroyed: the receive thread may still use it while the process
  // ends.
  static HeldFrames* frames = new HeldFrames;
  return *frames;
}

double HeldFrames::add(const MappedSurface& surface) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids are doubles, which count exactly up to 2^53.
  const double id = ++lastId_;
  frames_[id] = surface;
  return id;
}

std::optional<MappedSurface> HeldFrames::take(double id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = frames_.find(id);
  if (found == frames_.end()) return std::nullopt;
  // Copied before the erase, so the shared owner in the copy keeps the mapping alive for the
  // caller.
  MappedSurface surface = found->second;
  frames_.erase(found);
  return surface;
}

HeldFrames::Read HeldFrames::readPixel(double id, int64_t x, int64_t y, Pixel& pixel) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = frames_.find(id);
  if (found == frames_.end()) return Read::NoFrame;
  const MappedSurface& surface = found->second;
  if (x < 0 || y < 0 || x >= surface.width || y >= surface.height) return Read::Outside;
  // Widened to size_t before multiplying, so large offsets don't wrap at 32 bits. With 256 bytes
  // per row, pixel (3, 2) lies 524 bytes past the header.
  const uint8_t* at = surface.mapping + surface_wire::kSurfaceHeaderSize +
                      static_cast<size_t>(y) * surface.bytesPerRow + static_cast<size_t>(x) * 4;
  pixel = {at[0], at[1], at[2], at[3]};
  return Read::Ok;
}

size_t HeldFrames::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

}  // namespace tolvan

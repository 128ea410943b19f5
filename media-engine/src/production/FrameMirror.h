// Mirroring frames for the GL mixer without touching their pixels: the
// frames leaving a pad get an affine transformation that flips them about
// their centre, which the mixer applies as it draws them. No element and no
// caps of its own, so nothing renegotiates when the flips change (an added
// GL converter and flipper did, against mixers whose rates change).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "production/PictureStyle.h"

namespace tolvan {

class FrameMirror {
 public:
  // Any thread; the next frame shows it.
  void set(const PictureStyle& style) {
    flips_.store(static_cast<uint8_t>((style.flipH ? kHorizontal : 0) | (style.flipV ? kVertical : 0)));
  }
  uint8_t flips() const { return flips_.load(); }

  // Mirrors every buffer that leaves `pad` while `mirror` asks for it.
  static void attach(GstPad* pad, std::shared_ptr<FrameMirror> mirror);

  static constexpr uint8_t kHorizontal = 1;
  static constexpr uint8_t kVertical = 2;

 private:
  std::atomic<uint8_t> flips_{0};
};

}  // namespace tolvan

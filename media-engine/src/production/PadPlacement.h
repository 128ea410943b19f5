// Where a branch's compositor pad draws, chosen on the compositor's own
// thread for the frame it is about to draw. The composition tells the box
// and the frame sizes that fit it; a frame still on its way from before (cut
// or scaled for the box's last layout) is drawn where that layout had it,
// not stretched into the new box nor hidden, and the new box shows from the
// first frame that fits it. Position, size and alpha change together
// between two pictures: written from the main loop, a picture could be
// drawn at the new position with the old size.
//
// The compositor tells each picture's frames by its "samples-selected"
// signal, emitted between choosing the pads' frames and drawing them:
//
//   gst-launch-1.0 videotestsrc ! video/x-raw,width=1920,height=1080 ! compositor emit-signals=true sink_0::width=480 sink_0::height=270 ! fakesink
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace tolvan {

struct PadBox {
  std::array<int32_t, 4> rect{-1, -1, -1, -1};  // x, y, width, height
  double alpha = 0.0;
};

class PadPlacement {
 public:
  using Size = std::pair<int32_t, int32_t>;
  static constexpr size_t kSizes = 6;

  // Makes `compositor` tell its pads' frames before each picture; false
  // when it can't (its pads are then written at once by `place`).
  static bool watch(GstElement* compositor);
  // Draws `pad` by `placement` from now on. With `immediate` (a compositor
  // `watch` refused) `place` writes the pad itself, whatever its frames.
  static void attach(GstPad* pad, const std::shared_ptr<PadPlacement>& placement, bool immediate);

  // Main loop, for the branch's `pad`. Frames of one of `fitting` (the
  // first is the size the box waits for; any frame while empty) go to
  // `box`. When the first of `fitting` changes, the layout so far is kept
  // for frames of the sizes that fitted it.
  void place(GstPad* pad, const PadBox& box, std::span<const Size> fitting);
  // Whether the pad's frames fit `fitting`: a frame of these sizes (any,
  // while empty) has been chosen to be drawn since they were placed, or,
  // before they are, the last frame chosen is of one of them.
  bool drewFitting(std::span<const Size> fitting) const;

  // Main loop: this pad stops showing from the first picture in which
  // `successor` shows a frame that fits its box, until the next `place`. A
  // box moved to a new branch is so handed over between two pictures.
  void handOver(const std::shared_ptr<PadPlacement>& successor);

  // Runs on the compositor's thread when the first fitting frame after a
  // change is chosen; set once, before the pad is attached.
  std::function<void()> onFitting;

  // The compositor's thread, for each picture: `choose` for every pad with
  // its frame (width x height; 0 x 0: none), then `draw` for every pad,
  // which writes the properties that change. Neither waits for the main
  // loop.
  void choose(int32_t width, int32_t height);
  void draw(GstPad* pad);

 private:
  struct Layout {
    std::array<Size, kSizes> sizes{};
    size_t count = 0;  // 0: any frame
    std::array<int32_t, 4> rect{-1, -1, -1, -1};
    bool has(Size size) const;
    Size waitedFor() const { return count ? sizes[0] : Size{0, 0}; }
  };
  static constexpr size_t kEarlier = 4;

  void write(GstPad* pad, const PadBox& box);

  mutable std::mutex mutex_;  // guards what the main loop places and the last frame
  Layout current_;
  double alpha_ = 0.0;
  std::array<Layout, kEarlier> earlier_{};  // newest first
  size_t earlierCount_ = 0;
  Size lastFrame_{0, 0};  // the last frame chosen to be drawn
  bool immediate_ = false;
  std::shared_ptr<PadPlacement> successor_;
  std::atomic<bool> drewFitting_{false};
  // The compositor's thread only (or the main loop, while immediate).
  PadBox written_{{-1, -1, -1, -1}, -1.0};
  Size chosen_{0, 0};   // this picture's frame
  bool shows_ = false;  // it fits the box and is drawn there, visibly
};

}  // namespace tolvan

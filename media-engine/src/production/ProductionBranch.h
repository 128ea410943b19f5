// One input's chain into one picture's compositor in the production
// pipeline: a leaky queue ending on a compositor sink pad (a plain branch),
// or queue, valve and a crop stage of its own (a cutting branch), with the
// records its pad probes share with the main loop.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "production/InputLook.h"
#include "production/PadPlacement.h"
#include "production/FrameMirror.h"
#include "production/PictureBorder.h"
#include "production/PictureStyle.h"

namespace tolvan {

// How a cutting branch cuts its box out of the frames that arrive. Shared by
// the branch, its probes and the composition; everything but the two flags
// is guarded by `mutex`.
struct BranchCut {
  using Names = std::array<const char*, 4>;  // left, right, top, bottom
  static constexpr Names kVideocropNames{"left", "right", "top", "bottom"};
  static constexpr Names kPadNames{"crop-left", "crop-right", "crop-top", "crop-bottom"};

  BranchCut() = default;
  BranchCut(const BranchCut&) = delete;
  BranchCut& operator=(const BranchCut&) = delete;
  ~BranchCut() {
    if (target) gst_object_unref(target);
  }

  // Takes a reference to `object`, dropping the one held before.
  void setTarget(gpointer object) {
    GstObject* held = object ? GST_OBJECT(gst_object_ref(object)) : nullptr;
    if (target) gst_object_unref(target);
    target = held;
  }

  // Works out the crop in pixels for the arriving frames and writes it to the
  // target when it changed. A cut that waits for frames of the expected size,
  // or that doesn't fit, leaves the crop in place while that still fits.
  // The caller holds `mutex`.
  void apply();

  std::mutex mutex;
  GstObject* target = nullptr;  // held: the videocrop, or the compositor pad
  const Names* names = nullptr;
  CropFractions crop;  // of the arriving frame, set by the composition
  int32_t expectedWidth = 0;  // the frame size the crop is for; 0: none
  int32_t expectedHeight = 0;
  int32_t frameWidth = 0;  // of the frames arriving, from their caps
  int32_t frameHeight = 0;
  std::array<int32_t, 4> applied{-1, -1, -1, -1};  // last written
  // Frames arrive and have the expected size (any size while none is
  // expected).
  std::atomic<bool> ready{false};
  // A frame left the chain since the cut became ready and a redraw was
  // posted for it; the composition clears it when it opens the branch.
  std::atomic<bool> redrawRequested{false};
};

// What a branch did: counters written on streaming threads, and how long a
// cutting chain takes per frame. The lists are fixed rings so the streaming
// threads never allocate.
struct BranchStats {
  static constexpr size_t kMaxPending = 16;
  static constexpr size_t kMaxTimes = 120;

  std::atomic<uint64_t> frames{0};    // frames that left a cutting chain
  std::atomic<uint64_t> overruns{0};  // reported as "dropped"

  std::mutex mutex;  // guards the rings
  // Frames in the chain: presentation time and monotonic entry time (µs).
  std::array<std::pair<uint64_t, int64_t>, kMaxPending> pending{};
  size_t pendingCount = 0;
  std::array<double, kMaxTimes> timesMs{};  // processing time per frame
  size_t timesStart = 0;
  size_t timesCount = 0;

  // Both under `mutex`.
  void enter(uint64_t pts, int64_t nowUs);
  void leave(uint64_t pts, int64_t nowUs);
};

// The frame size last announced on a plain branch, and whether its format
// has no alpha.
struct BranchSeen {
  std::atomic<int32_t> width{0};
  std::atomic<int32_t> height{0};
  std::atomic<bool> opaque{false};
};

struct ProductionBranch {
  ProductionBranch() = default;
  // A copy shares the cut, stats and seen records and holds the pad too.
  ProductionBranch(const ProductionBranch& other) { *this = other; }
  ProductionBranch& operator=(const ProductionBranch& other) {
    if (this == &other) return *this;
    GstPad* held = other.pad ? GST_PAD(gst_object_ref(other.pad)) : nullptr;
    if (pad) gst_object_unref(pad);
    queue = other.queue;
    pad = held;
    rect = other.rect;
    zorder = other.zorder;
    alpha = other.alpha;
    style = other.style;
    cutting = other.cutting;
    valve = other.valve;
    chain = other.chain;
    cut = other.cut;
    open = other.open;
    cutPath = other.cutPath;
    crop = other.crop;
    stats = other.stats;
    seen = other.seen;
    placement = other.placement;
    holdProbe = other.holdProbe;
    holding = other.holding;
    closeOnRelease = other.closeOnRelease;
    waitingSinceNs = other.waitingSinceNs;
    waiting = other.waiting;
    shownSinceNs = other.shownSinceNs;
    shown = other.shown;
    lateSize = other.lateSize;
    flip = other.flip;
    mirror = other.mirror;
    border = other.border;
    borderRefused = other.borderRefused;
    copying = other.copying;
    return *this;
  }
  ~ProductionBranch() {
    if (pad) gst_object_unref(pad);
  }

  GstElement* queue = nullptr;  // belongs to the production pipeline
  GstPad* pad = nullptr;        // a held reference to the compositor's sink pad
  std::array<int32_t, 4> rect{-1, -1, -1, -1};  // x, y, width, height last written
  uint32_t zorder = 0;
  double alpha = -1.0;  // -1 while being built, then the pad's alpha last written
  PictureStyle style;
  bool cutting = false;
  GstElement* valve = nullptr;      // cutting branches only
  std::vector<GstElement*> chain;   // after the queue, in link order
  std::shared_ptr<BranchCut> cut;   // cutting branches only
  bool open = true;                 // frames pass; a cutting branch starts closed
  std::vector<std::string> cutPath;  // the cutting chain, for reports
  CropFractions crop;                // of the box last given to the branch
  std::shared_ptr<BranchStats> stats;
  std::shared_ptr<BranchSeen> seen;  // plain branches only
  // Where its pad draws each frame: the box, and where frames made for an
  // earlier layout still go.
  std::shared_ptr<PadPlacement> placement;
  gulong holdProbe = 0;
  bool holding = false;
  bool closeOnRelease = false;
  int64_t waitingSinceNs = 0;  // steady clock
  bool waiting = false;
  int64_t shownSinceNs = 0;
  bool shown = false;
  // The expected frame size that never came, so the branch shows its frames
  // as they are until another size is expected; 0 x 0: none.
  std::pair<int32_t, int32_t> lateSize{0, 0};
  // Mirrors the frames for a compositor whose pads can't: an element in
  // `chain` (system memory), or the affine transformation its frames leave
  // with (GL).
  GstElement* flip = nullptr;
  std::shared_ptr<FrameMirror> mirror;
  // Drawn around the box for a compositor whose pads draw no border; made
  // with the first box that has one, then kept with the branch.
  std::shared_ptr<PictureBorder> border;
  bool borderRefused = false;  // making it failed; tried again with another style
  bool copying = false;        // its pad copies the picture rather than blending it
};

}  // namespace tolvan

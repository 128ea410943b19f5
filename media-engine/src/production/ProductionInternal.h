// Helpers shared by the production engine's source files; not for use
// outside production/.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "input/PixelRect.h"
#include "production/LayerLook.h"
#include "production/ProductionEngine.h"

namespace tolvan::production_detail {

constexpr double kSlowdownThreshold = 0.9;
constexpr uint32_t kTapQueueBuffers = 4;
constexpr const char* kProductionFailurePrefix = "The media engine could not start Preview/Program (";

int64_t steadyNowNs();
// Leading decimal digits as atoi reads them, clamped.
int32_t envNumber(const char* name, int32_t min, int32_t max, int32_t fallback);
void releaseOutputPad(ProductionEngine::Output& output);
// "in" + number + "-": the prefix of every element of input `number`.
std::string branchPrefix(uint32_t number);
// Sets each element (null ones skipped) to NULL and takes it out of the bin.
void removeElements(GstElement* bin, const std::vector<GstElement*>& elements);
void clearOutput(ProductionEngine::Output& output);

// What a timer or a posted job holds of the engine: it does nothing once the
// engine is gone, or once the production pipeline it was made for is.
struct EngineRef {
  ProductionEngine* engine;
  std::weak_ptr<bool> alive;
  uint64_t generation = 0;

  bool live() const {
    auto flag = alive.lock();
    return flag && *flag;
  }
};

void deleteEngineRef(gpointer data);
// The queue's overrun count and the pad probes of a branch: a plain
// branch's caps watch on its queue, or a cutting branch's caps, entry and
// exit probes on its valve and on `last`, the end of its chain. Each holds
// the records it uses and goes with its pad.
void addBranchProbes(const ProductionBranch& branch, GstElement* last, const EngineRef& ref,
                     int32_t testDelayMs);

// Runs the composition once on the main loop, unless the engine is gone by
// then. Any thread.
void postRedraw(const EngineRef& ref);

// One box of a picture's draw list for one pass.
struct Draw {
  const OverlayLayer* layer = nullptr;
  double alpha = 1.0;
  // Program's own layers and overlays: the input's primary placement comes
  // from these first.
  bool primary = false;
  // A new Preview's box while the old Preview is held.
  bool holdDraw = false;
};

// One draw of the current input in one picture, and what the pass made of it.
struct Box {
  const Draw* draw = nullptr;
  uint32_t zorder = 0;
  Placement placement;
  bool cutting = false;
  std::array<int32_t, 4> rect{};
  int32_t branch = -1;  // index in the picture's branch list; -1: none
  bool shown = false;
  // Not shown yet: its pad shows it from its first fitting frame.
  bool armed = false;
  int32_t previous = -1;  // the branch kept showing its rectangle meanwhile
  // The frame sizes its branch's pad draws at the box; empty: any.
  std::span<const PadPlacement::Size> fitting;
  PadPlacement::Size cutSize{0, 0};  // a cutting branch's frames, once cut
};

}  // namespace tolvan::production_detail

namespace tolvan {

// Lists the pass reuses, so a pass allocates nothing once they have grown.
struct ProductionEngine::PassScratch {
  std::array<std::vector<production_detail::Draw>, 3> draws;
  std::vector<production_detail::Box> boxes;
  std::vector<uint8_t> taken;
  std::vector<uint8_t> kept;
  std::vector<const production_detail::Box*> takenBy;  // per branch
  // The boxes a transition moved or merged, for this pass. Reserved before
  // the first is added: the draws point into it.
  std::vector<OverlayLayer> copies;
  // A new Preview box is not ready yet: the Preview hold goes on.
  bool holdWaiting = false;
  // The current input's visible boxes, in every picture.
  std::vector<Placement> shown;
};

// What the pass worked out for one input before its boxes are placed.
struct ProductionEngine::InputPass {
  explicit InputPass(Input& of) : input(of) {}
  Input& input;
  LayerContext context;
  int64_t nowNs = 0;
  bool live = false;  // live, with its signal not absent
  bool rotated = false;
  // A "zoom" or "slide" runs: boxes move at every tick, drawn whole.
  bool moving = false;
  CropFractions shared;
  int32_t expectedWidth = 0;  // of the frames leaving its pipeline; 0: unknown
  int32_t expectedHeight = 0;
  // The sizes of its frames that fit a plain box: the expected one first,
  // then the same crop at scales before. Empty: any frame fits.
  std::span<const PadPlacement::Size> fitting;
  std::optional<PixelRect> window;  // where its rotated picture is drawn
};

}  // namespace tolvan

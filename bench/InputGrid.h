// Sixteen small live test signals drawn as a 4 x 4 grid, for benchmarks of
// the redraw pass and what drives it.
#pragma once

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "production/ProductionEngine.h"
#include "support/MainLoopPump.h"

namespace tolvan::bench {

constexpr int kGridInputs = 16;

// The inputs in0 .. in15, each a quarter of the picture's width and height.
inline std::vector<OverlayLayer> inputGrid() {
  std::vector<OverlayLayer> layers;
  for (int i = 0; i < kGridInputs; ++i) {
    OverlayLayer layer;
    layer.inputId = "in" + std::to_string(i);
    layer.x = (i % 4) * 0.25;
    layer.y = (i / 4) * 0.25;
    layer.width = layer.height = 0.25;
    layer.fit = "stretch";
    layers.push_back(layer);
  }
  return layers;
}

// Adds in0 .. in15 as 64x36 test signals; false, said on stderr, when one is
// refused or they don't all go live.
inline bool addGridInputs(ProductionEngine& engine) {
  for (int i = 0; i < kGridInputs; ++i) {
    TestSignalConfig settings;
    settings.width = 64;
    settings.height = 36;
    std::string error;
    if (!engine.addTestSignal("in" + std::to_string(i), settings, std::nullopt, error)) {
      std::fprintf(stderr, "adding an input failed: %s\n", error.c_str());
      return false;
    }
  }
  const bool live = test::pumpUntil([&] {
    return std::all_of(engine.inputs().begin(), engine.inputs().end(),
                       [](const auto& input) { return input->state == "live"; });
  });
  if (!live) std::fprintf(stderr, "the inputs didn't go live\n");
  return live;
}

// The compositor pads of every box that shows, in all pictures.
inline std::vector<GstPad*> shownPads(const ProductionEngine& engine) {
  std::vector<GstPad*> pads;
  for (const auto& input : engine.inputs()) {
    for (const auto& list : input->branches) {
      for (const auto& branch : list) {
        if (branch.alpha > 0.0) pads.push_back(branch.pad);
      }
    }
  }
  return pads;
}

}  // namespace tolvan::bench

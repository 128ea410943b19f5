// One tick of a running transition with 8 boxes a side on Program (16 live
// inputs, each drawn once): µs of CPU per tick of a "fade" (every box's
// alpha changes) and of a "zoom" (every box also moves and scales), beside
// writing the same pad properties alone (floor: "alpha" on the 16 pads for
// the fade; "alpha", "xpos", "ypos", "width" and "height" for the zoom).
// Goal: each within 3x of its floor.
//
// The engine composes on the "cpu" backend at 320x180; the transition's
// clock is the test's, moved 4 ms per tick from a sixth of the way in, so
// every tick draws another moment of it. The tick runs on the calling thread, whose CPU time is what
// is measured. Floors and ticks alternate in rounds; the summary gives
// medians.
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FloorProcess.h"
#include "FrameCpu.h"
#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace {

using tolvan::OverlayLayer;
using tolvan::ProductionEngine;

constexpr int kSide = 8;
constexpr int kTicks = 1000;
constexpr int kTickMs = 4;
constexpr int kRounds = 9;

double threadCpuUs() { return tolvan::bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e6; }
using tolvan::bench::median;

// A 4 x 2 grid of the inputs named prefix0 .. prefix7.
std::vector<OverlayLayer> grid(const std::string& prefix) {
  std::vector<OverlayLayer> layers;
  for (int i = 0; i < kSide; ++i) {
    OverlayLayer layer;
    layer.inputId = prefix + std::to_string(i);
    layer.x = (i % 4) * 0.25;
    layer.y = (i / 4) * 0.5;
    layer.width = 0.25;
    layer.height = 0.5;
    layer.fit = "stretch";
    layers.push_back(layer);
  }
  return layers;
}

// The Program pads that show a box; all of them with `all`.
std::vector<GstPad*> programPads(const ProductionEngine& engine, bool all) {
  std::vector<GstPad*> pads;
  for (const auto& input : engine.inputs()) {
    for (const auto& branch : input->branches[ProductionEngine::kProgram]) {
      if (all || branch.alpha > 0.0) pads.push_back(branch.pad);
    }
  }
  return pads;
}

// µs per write of the transition's properties on `pads` alone.
double floorUs(const std::vector<GstPad*>& pads, bool moving) {
  const double start = threadCpuUs();
  for (int n = 0; n < kTicks; ++n) {
    const double alpha = 0.5 + (n % 2) * 0.1;
    const int shift = n % 2;
    for (GstPad* pad : pads) {
      if (moving) {
        g_object_set(pad, "alpha", alpha, "xpos", shift, "ypos", shift, "width", 80 + shift,
                     "height", 90 + shift, nullptr);
      } else {
        g_object_set(pad, "alpha", alpha, nullptr);
      }
    }
  }
  return (threadCpuUs() - start) / kTicks;
}

}  // namespace

int main() {
  setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  gst_init(nullptr, nullptr);
  tolvan::test::TestClock clock;
  tolvan::test::Harness h(clock.clock());
  ProductionEngine& engine = *h.engine;
  engine.configure({320, 180, 30});
  for (const char* prefix : {"out", "in"}) {
    for (int i = 0; i < kSide; ++i) {
      tolvan::TestSignalConfig settings;
      settings.width = 64;
      settings.height = 36;
      std::string error;
      if (!engine.addTestSignal(prefix + std::to_string(i), settings, std::nullopt, error)) {
        std::fprintf(stderr, "adding an input failed: %s\n", error.c_str());
        return 1;
      }
    }
  }
  const bool live = tolvan::test::pumpUntil([&] {
    return std::all_of(engine.inputs().begin(), engine.inputs().end(),
                       [](const auto& input) { return input->state == "live"; });
  });
  // Both sides on Program once, so every input has its branch.
  engine.setProgram("out0", "cut", 0, grid("out"), std::nullopt, std::nullopt);
  engine.setOverlays({}, grid("in"), {});
  const bool drawn =
      tolvan::test::pumpUntil([&] { return programPads(engine, false).size() == 2 * kSide; });
  engine.setOverlays({}, {}, {});
  if (!live || !drawn) {
    std::fprintf(stderr, "the inputs didn't go live or weren't drawn\n");
    return 1;
  }

  struct Run {
    const char* transition;
    std::vector<double> floor, tick;
    size_t boxes = 0;
  } runs[] = {{"fade", {}, {}}, {"zoom", {}, {}}};
  for (int round = 0; round < kRounds; ++round) {
    for (Run& run : runs) {
      const bool moving = std::string(run.transition) == "zoom";
      // From the outgoing grid to the incoming one, each round afresh.
      engine.setProgram("out0", "cut", 0, grid("out"), std::nullopt, std::nullopt);
      engine.setProgram("in0", run.transition, kTicks * kTickMs + 2000, grid("in"), std::nullopt,
                        std::nullopt);
      // A sixth of the way in every box shows; the crops of the last round
      // are undone by then.
      clock.advanceMs(1000);
      if (!tolvan::test::pumpUntil([&] { return programPads(engine, false).size() == 2 * kSide; })) {
        std::fprintf(stderr, "the %s didn't show both sides\n", run.transition);
        return 1;
      }
      const std::vector<GstPad*> pads = programPads(engine, true);
      run.floor.push_back(floorUs(pads, moving));

      const double start = threadCpuUs();
      for (int n = 0; n < kTicks; ++n) {
        clock.advanceMs(kTickMs);
        engine.onFadeTick();
      }
      run.tick.push_back((threadCpuUs() - start) / kTicks);
      run.boxes = programPads(engine, false).size();
      if (!engine.fading()) {
        std::fprintf(stderr, "the %s ended early\n", run.transition);
        return 1;
      }
      tolvan::test::pumpUntil([] { return true; });
    }
  }
  std::printf("transition tick, %d boxes a side on Program\n", kSide);
  for (const Run& run : runs) {
    const double floor = median(run.floor);
    const double tick = median(run.tick);
    std::printf("  %s: floor, properties on the %d pads %8.2f us\n", run.transition, 2 * kSide,
                floor);
    std::printf("  %s: tick (%zu boxes shown at the end)   %8.2f us  (%.2fx the floor; goal 3x)\n",
                run.transition, run.boxes, tick, tick / floor);
  }
  return 0;
}

// The redraw pass with 16 live inputs drawn on Preview, Program and the
// portrait Program (48 boxes, each on a branch of its own): µs of CPU per
// pass when nothing changed, and when every box's alpha changed (each
// input's gain alternates between 1 and 0.9), beside setting "alpha" on the
// same 48 compositor pads alone (floor). Goal: the changed pass within 3x of
// the floor.
//
// The engine composes on the "cpu" backend (compositor) at 320x180, so the
// composing threads stay light; the pass runs on the calling thread, whose
// CPU time is what is measured. Floor and passes alternate in rounds; the
// summary gives medians.
#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FloorProcess.h"
#include "FrameCpu.h"
#include "InputGrid.h"
#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace {

using tolvan::OverlayLayer;
using tolvan::ProductionEngine;

constexpr int kInputs = tolvan::bench::kGridInputs;
using namespace tolvan::bench;
constexpr int kPasses = 2000;
constexpr int kRounds = 9;

double threadCpuUs() { return tolvan::bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e6; }
using tolvan::bench::median;

}  // namespace

int main() {
  setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  gst_init(nullptr, nullptr);
  tolvan::test::Harness h;
  ProductionEngine& engine = *h.engine;
  engine.configure({320, 180, 30});
  engine.setPortrait(std::make_pair(180, 320));
  const bool live = addGridInputs(engine);
  engine.setPreview("in0", inputGrid());
  engine.setProgram("in0", "cut", 0, inputGrid(), inputGrid(), std::nullopt);
  std::vector<GstPad*> pads;
  const bool drawn = tolvan::test::pumpUntil([&] {
    pads = shownPads(engine);
    return pads.size() == 3 * kInputs;
  });
  if (!live || !drawn) {
    std::fprintf(stderr, "the inputs didn't go live or weren't drawn (%zu boxes)\n", pads.size());
    return 1;
  }

  std::vector<double> floorUs, unchangedUs, changedUs;
  double gain = 1.0;
  for (int round = 0; round < kRounds; ++round) {
    double start = threadCpuUs();
    for (int n = 0; n < kPasses; ++n) {
      const double alpha = (n % 2) ? 0.9 : 1.0;
      for (GstPad* pad : pads) g_object_set(pad, "alpha", alpha, nullptr);
    }
    floorUs.push_back((threadCpuUs() - start) / kPasses);
    // Back to what the engine last wrote, so its next pass writes again.
    for (const auto& input : engine.inputs()) {
      for (auto& list : input->branches) {
        for (auto& branch : list) {
          if (branch.alpha > 0.0) g_object_set(branch.pad, "alpha", branch.alpha, nullptr);
        }
      }
    }

    start = threadCpuUs();
    for (int n = 0; n < kPasses; ++n) engine.applyAlphas();
    unchangedUs.push_back((threadCpuUs() - start) / kPasses);

    start = threadCpuUs();
    for (int n = 0; n < kPasses; ++n) {
      gain = gain == 1.0 ? 0.9 : 1.0;
      for (const auto& input : engine.inputs()) input->gainTarget = gain;
      engine.applyAlphas();
    }
    changedUs.push_back((threadCpuUs() - start) / kPasses);
    tolvan::test::pumpUntil([] { return true; });
  }
  size_t written = 0;
  for (const auto& input : engine.inputs()) {
    for (const auto& list : input->branches) {
      for (const auto& branch : list) written += std::abs(branch.alpha - gain) < 1e-9;
    }
  }
  const double floor = median(floorUs);
  const double unchanged = median(unchangedUs);
  const double changed = median(changedUs);
  std::printf("composition pass, %d inputs x 3 pictures (%zu boxes at the last gain)\n", kInputs,
              written);
  std::printf("  floor: alpha set on the %zu pads   %8.2f us\n", pads.size(), floor);
  std::printf("  pass, nothing changed             %8.2f us  (%.2fx the floor)\n", unchanged,
              unchanged / floor);
  std::printf("  pass, every alpha changed         %8.2f us  (%.2fx the floor; goal 3x)\n",
              changed, changed / floor);
  return 0;
}

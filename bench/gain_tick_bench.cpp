// Per-input gain and the input watchdog with 16 live inputs drawn on
// Preview, Program and the portrait Program (48 boxes):
// - µs of CPU per gain tick while every input ramps, beside setting "alpha"
//   on the same 48 compositor pads alone (floor). Goal: within 3x.
// - µs of CPU per watchdog tick (one redraw pass per live input), reported
//   beside one redraw pass that changes nothing.
//
// The engine composes on the "cpu" backend at 320x180; its clock is the
// test's, moved 4 ms per gain tick along a ramp long enough for every tick
// to write new alphas. Ticks run on the calling thread, whose CPU time is
// what is measured. Floor and ticks alternate in rounds; the summary gives
// medians.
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
constexpr int kTicks = 1000;
constexpr int kTickMs = 4;
constexpr int kWatchdogTicks = 200;
constexpr int kRounds = 9;

double threadCpuUs() { return tolvan::bench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) * 1e6; }
using tolvan::bench::median;

}  // namespace

int main() {
  setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  gst_init(nullptr, nullptr);
  tolvan::test::TestClock clock;
  tolvan::test::Harness h(clock.clock());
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

  std::vector<double> floorUs, gainUs, passUs, watchdogUs;
  size_t rampingBoxes = 0;
  for (int round = 0; round < kRounds; ++round) {
    double start = threadCpuUs();
    for (int n = 0; n < kTicks; ++n) {
      const double alpha = (n % 2) ? 0.9 : 1.0;
      for (GstPad* pad : pads) g_object_set(pad, "alpha", alpha, nullptr);
    }
    floorUs.push_back((threadCpuUs() - start) / kTicks);

    // Every input fades from 1 towards 0.5, each round afresh.
    for (const auto& input : engine.inputs()) {
      engine.setGain(input->id, 1.0, 0, std::nullopt);
      engine.setGain(input->id, 0.5, 2 * kTicks * kTickMs, std::nullopt);
    }
    start = threadCpuUs();
    for (int n = 0; n < kTicks; ++n) {
      clock.advanceMs(kTickMs);
      if (!engine.onGainTick()) {
        std::fprintf(stderr, "the gain ramp ended early\n");
        return 1;
      }
    }
    gainUs.push_back((threadCpuUs() - start) / kTicks);
    rampingBoxes = shownPads(engine).size();

    start = threadCpuUs();
    for (int n = 0; n < kWatchdogTicks; ++n) engine.applyAlphas();
    passUs.push_back((threadCpuUs() - start) / kWatchdogTicks);
    start = threadCpuUs();
    for (int n = 0; n < kWatchdogTicks; ++n) engine.checkInputs();
    watchdogUs.push_back((threadCpuUs() - start) / kWatchdogTicks);
    tolvan::test::pumpUntil([] { return true; });
  }
  const double floor = median(floorUs);
  const double gain = median(gainUs);
  const double pass = median(passUs);
  const double watchdog = median(watchdogUs);
  std::printf("gain tick and watchdog, %d live inputs x 3 pictures\n", kInputs);
  std::printf("  floor: alpha set on the %zu pads        %8.2f us\n", pads.size(), floor);
  std::printf("  gain tick, %zu boxes ramping            %8.2f us  (%.2fx the floor; goal 3x)\n",
              rampingBoxes, gain, gain / floor);
  std::printf("  one redraw pass, nothing changed        %8.2f us\n", pass);
  std::printf("  watchdog tick, one pass per live input  %8.2f us  (%.2fx one pass)\n", watchdog,
              watchdog / pass);
  return 0;
}

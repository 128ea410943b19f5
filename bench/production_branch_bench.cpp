// CPU per buffer through a cutting branch of the production pipeline (valve
// and videocrop cutting a tenth off each side) with the branch's pad probes,
// beside the same elements without them (floor). Goal: at most 1.02x at
// 1920x1080.
//   Branch1080p  1920x1080 NV12 buffers. The crop's copy of each picture
//                dominates; memory traffic of other work on the machine
//                still moves it by several per cent.
//   Branch64x36  the same with 64x36 buffers, where the copy is nearly free:
//                the difference is what the probes cost per buffer, which
//                the summary sets beside the 1080p floor.
//
// The floor, as a launch line (the bench thread pushes in place of appsrc
// and the branch queue, whose thread runs this part in production):
//   gst-launch-1.0 appsrc ! valve ! videocrop left=192 right=192 top=108
//     bottom=108 ! fakesink sync=false
// Floor and branch alternate, each first in turn, after one unmeasured run;
// the summary gives medians.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gst/ManagedPipeline.h"
#include "production/ProductionBranch.h"
#include "production/ProductionInternal.h"
#include "BenchMain.h"
#include "FrameCpu.h"

namespace {

using tolvan::ManagedPipeline;
using tolvan::PipelineError;

constexpr int kWarmUpBuffers = 30;
constexpr int kPairs = 15;

// A tenth of `dimension` in even pixels, as the cut computes it.
int tenth(int dimension) { return 2 * static_cast<int>(std::round(0.1 * dimension / 2.0)); }

// CPU per buffer of the thread that pushes buffers through the branch's
// valve, videocrop and sink, from the warm-up on; negative when something
// failed. The pushing thread runs the whole chain, so no thread hand-off
// or other process's load blurs what the probes add.
double run(bool probes, int width, int height, int buffers) {
  ManagedPipeline p("branch", "bench", {});
  PipelineError error;
  GstElement* valve = p.add("valve", "in1-program-queue-1-valve", error);
  GstElement* crop = p.add("videocrop", "in1-program-queue-1-crop", error);
  GstElement* sink = p.add("fakesink", "sink", error);
  if (!valve || !crop || !sink) return -1;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  if (!p.link(valve, crop, error) || !p.link(crop, sink, error)) return -1;

  const std::array<int32_t, 4> pixels{tenth(width), tenth(width), tenth(height), tenth(height)};
  tolvan::ProductionBranch branch;
  if (probes) {
    branch.valve = valve;
    branch.chain = {valve, crop};
    branch.cutting = true;
    branch.stats = std::make_shared<tolvan::BranchStats>();
    branch.cut = std::make_shared<tolvan::BranchCut>();
    branch.cut->names = &tolvan::BranchCut::kVideocropNames;
    branch.cut->setTarget(crop);
    branch.cut->crop = {0.1, 0.1, 0.1, 0.1};
    // The queue's own part (its overrun counter) costs nothing per buffer.
    branch.queue = gst_element_factory_make("queue", nullptr);
    gst_object_ref_sink(branch.queue);
    tolvan::production_detail::addBranchProbes(branch, crop, {nullptr, {}}, 0);
  } else {
    g_object_set(crop, "left", pixels[0], "right", pixels[1], "top", pixels[2], "bottom",
                 pixels[3], nullptr);
  }
  if (!p.start(error, false)) return -1;

  // The queue's "src" pad stands in: the bench thread pushes from it.
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  GstPad* valveSink = gst_element_get_static_pad(valve, "sink");
  gst_pad_set_active(src, TRUE);
  const bool linked = gst_pad_link(src, valveSink) == GST_PAD_LINK_OK;
  gst_object_unref(valveSink);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_stream_start("bench"));
  gst_pad_push_event(src, gst_event_new_caps(caps));
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  gst_caps_unref(caps);

  const gsize size = static_cast<gsize>(width) * height * 3 / 2;
  GstBuffer* picture = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_memset(picture, 0, 16, size);
  auto push = [&](uint64_t n) {
    GstBuffer* copy = gst_buffer_copy(picture);  // the pixels are shared
    GST_BUFFER_PTS(copy) = n * GST_SECOND / 30;
    GST_BUFFER_DURATION(copy) = GST_SECOND / 30;
    return gst_pad_push(src, copy) == GST_FLOW_OK;
  };
  auto threadCpuNs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  double ns = linked ? 0 : -1;
  uint64_t n = 0;
  for (; ns >= 0 && n < kWarmUpBuffers; ++n) {
    if (!push(n)) ns = -1;
  }
  if (ns >= 0) {
    const double before = threadCpuNs();
    for (int i = 0; ns >= 0 && i < buffers; ++i, ++n) {
      if (!push(n)) ns = -1;
    }
    if (ns >= 0) ns = (threadCpuNs() - before) / buffers;
  }
  if (probes) {
    std::lock_guard<std::mutex> lock(branch.cut->mutex);
    if (branch.cut->applied != pixels || branch.stats->frames.load() != n) ns = -1;
    gst_object_unref(branch.queue);
  }
  gst_buffer_unref(picture);
  gst_pad_set_active(src, FALSE);
  gst_object_unref(src);
  p.stop("done");
  return ns;
}

using tolvan::bench::median;

struct Result {
  double floorUs = 0;
  double branchUs = 0;
  double ratio = 0;       // median of the pairs' ratios
  double differenceUs = 0;  // median of the pairs' differences
};
std::map<std::string, Result> g_results;

// Floor and branch run alternately, so that a busy moment of the machine
// hits both, each first in turn: the second of a pair finds warmer caches.
void runPairs(benchmark::State& state, const char* name, int width, int height, int buffers) {
  std::vector<double> floors, branches, ratios, differences;
  for (auto _ : state) {
    run(true, width, height, buffers);  // pays for loading and first allocations
    for (int i = 0; i < kPairs; ++i) {
      double floor = 0, branch = 0;
      if (i % 2 == 0) {
        floor = run(false, width, height, buffers);
        branch = run(true, width, height, buffers);
      } else {
        branch = run(true, width, height, buffers);
        floor = run(false, width, height, buffers);
      }
      if (floor < 0 || branch < 0) {
        state.SkipWithError("pipeline failed");
        return;
      }
      floors.push_back(floor);
      branches.push_back(branch);
      ratios.push_back(branch / floor);
      differences.push_back(branch - floor);
    }
  }
  Result r{median(floors) / 1e3, median(branches) / 1e3, median(ratios),
           median(differences) / 1e3};
  state.counters["floor_us_per_buffer"] = r.floorUs;
  state.counters["branch_us_per_buffer"] = r.branchUs;
  state.counters["x_floor"] = r.ratio;
  g_results[name] = r;
}

void Branch1080p(benchmark::State& state) { runPairs(state, "1080p", 1920, 1080, 1000); }
void Branch64x36(benchmark::State& state) { runPairs(state, "64x36", 64, 36, 20000); }

BENCHMARK(Branch1080p)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Branch64x36)->Iterations(1)->Unit(benchmark::kSecond);

void printSummary() {
  for (const auto& [name, r] : g_results) {
    std::printf("Cutting branch %s: %.2f us/buffer beside the same elements without probes "
                "%.2f us/buffer: %.3fx (median of %d pairs)\n",
                name.c_str(), r.branchUs, r.floorUs, r.ratio, kPairs);
  }
  if (g_results.count("1080p") && g_results.count("64x36")) {
    const double probesUs = g_results["64x36"].differenceUs;
    const double floorUs = g_results["1080p"].floorUs;
    std::printf("The probes cost %.2f us/buffer (median difference at 64x36): %.4fx the 1080p "
                "floor of %.1f us/buffer (goal at most 1.02x)\n",
                probesUs, (floorUs + probesUs) / floorUs, floorUs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv, {.summary = printSummary});
}

// What handing a picture to a running output costs on the producer's thread:
// ns per picture through a picture tap into OutputSink::push, once while the
// output's appsrc drains (below its limit of 2) and once while it is held
// full (at the limit, where each picture is refused).
//
// The floor is the same shallow copy, stamped the same way and pushed with
// the same action signal from a consumer of an identical tap, into an
// appsrc with the same properties in a pipeline of the same shape; held
// full, that appsrc keeps itself at 2 with its own max-buffers and
// leaky-type (the output counts instead). Each case runs five times beside
// its floor; the summary gives the medians and their ratio; the goal is
// within 1.5x.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AppsrcFloor.h"
#include "BenchMain.h"
#include "FrameCpu.h"
#include "composition/CompositionBackend.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "output/OutputSink.h"
#include "surface/VideoSurfaceManager.h"

namespace {

using tolvan::bench::drained;
using tolvan::bench::level;
using tolvan::ManagedPipeline;
using tolvan::MediaTap;
using tolvan::OutputSink;

// Every repetition's figure by case; the summary takes the medians.
std::map<std::string, std::vector<double>> g_ns;

GstClockTime now() {
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime time = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return time;
}

// Holds every buffer leaving the appsrc, so the appsrc fills up.
gulong block(GstElement* appsrc) {
  GstPad* pad = gst_element_get_static_pad(appsrc, "src");
  const gulong id = gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  gst_object_unref(pad);
  return id;
}

void unblock(GstElement* appsrc, gulong id) {
  GstPad* pad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_remove_probe(pad, id);
  gst_object_unref(pad);
}

// The running output, or the floor's identical pipeline with its consumer.
struct Subject {
  explicit Subject(bool floor) {
    if (floor) {
      makeFloor();
    } else {
      makeOutput();
    }
  }
  ~Subject() {
    if (consumer) tap->unsubscribe(consumer);
    if (appsrc) gst_object_unref(appsrc);
    output.reset();
    floorPipeline.reset();
  }

  void makeOutput() {
    tolvan::OutputSpec spec;
    output = std::make_unique<OutputSink>("bench", spec, *tolvan::findCompositionBackend("cpu"),
                                          tap, std::make_shared<MediaTap>(), surfaces, nullptr,
                                          nullptr);
    std::string message;
    if (!output->start(message)) {
      error = message;
      return;
    }
    appsrc = gst_bin_get_by_name(GST_BIN(output->pipeline()->pipeline), "video-src");
  }

  // appsrc ! queue max-size-buffers=2 leaky=downstream ! fakesink sync=false
  void makeFloor() {
    floorPipeline =
        std::make_unique<ManagedPipeline>("floor", "bench", ManagedPipeline::Callbacks{});
    GstElement* src = tolvan::bench::startAppsrcFloor(*floorPipeline, error);
    if (!src) return;
    appsrc = GST_ELEMENT(gst_object_ref(src));
    consumer = tap->subscribe(tolvan::bench::floorConsumer(src, floorPipeline->pipeline), false);
  }

  // Keeps the floor's appsrc at the output's limit by its own means.
  void holdFloorAtLimit() {
    g_object_set(appsrc, "max-buffers", guint64{OutputSink::kPictureLimit}, nullptr);
    gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "upstream");
  }

  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  tolvan::VideoSurfaceManager surfaces;
  std::unique_ptr<OutputSink> output;
  std::unique_ptr<ManagedPipeline> floorPipeline;
  GstElement* appsrc = nullptr;  // held
  int consumer = 0;
  std::string error;
};

struct Picture {
  Picture()
      : buffer(gst_buffer_new_allocate(nullptr, 1920 * 1080 * 3 / 2, nullptr)),
        caps(gst_caps_from_string("video/x-raw,format=NV12,width=1920,height=1080,"
                                  "framerate=30/1")) {
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  }
  ~Picture() {
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
  }
  GstBuffer* buffer;
  GstCaps* caps;
};

void report(benchmark::State& state, const char* counter, double seconds) {
  state.counters[counter] =
      benchmark::Counter(seconds * 1e9 / static_cast<double>(state.iterations()));
}

// Keeps the figure of every repetition ("below/output", "limit/floor", ...).
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const std::string which = name.rfind("BelowLimit", 0) == 0 ? "below" : "limit";
      const bool floorRun = name.rfind("AtLimit/1", 0) == 0;
      for (const auto& [counter, value] : run.counters) {
        const bool floor = floorRun || counter == "floor_ns_per_picture";
        g_ns[which + (floor ? "/floor" : "/output")].push_back(value.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

using tolvan::bench::median;

// Each picture finds the appsrc drained; only the push is timed. The
// output and the floor take turns picture by picture, so both meet the same
// load on the machine.
void BelowLimit(benchmark::State& state) {
  Subject output(false);
  Subject floor(true);
  for (const Subject* subject : {&output, &floor}) {
    if (!subject->error.empty()) return state.SkipWithError(subject->error.c_str());
  }
  Picture picture;
  const GstClockTime clockTime = now();
  double seconds[2] = {0, 0};
  bool turn = false;
  for (auto _ : state) {
    turn = !turn;
    double took = 0;
    const std::array<Subject*, 2> order =
        turn ? std::array<Subject*, 2>{&output, &floor} : std::array<Subject*, 2>{&floor, &output};
    for (Subject* subject : order) {
      if (!drained(subject->appsrc)) return state.SkipWithError("the appsrc did not drain");
      const auto start = std::chrono::steady_clock::now();
      subject->tap->push(picture.buffer, picture.caps, clockTime);
      const std::chrono::duration<double> pushed = std::chrono::steady_clock::now() - start;
      seconds[subject == &floor] += pushed.count();
      if (subject == &output) took = pushed.count();
    }
    state.SetIterationTime(took);
  }
  if (output.output->describe()["droppedFrames"] != 0) {
    return state.SkipWithError("pictures were refused below the limit");
  }
  report(state, "ns_per_picture", seconds[0]);
  report(state, "floor_ns_per_picture", seconds[1]);
}
BENCHMARK(BelowLimit)->UseManualTime()->Repetitions(5);

// The appsrc is held at 2 pictures; every picture is refused.
void AtLimit(benchmark::State& state) {
  const bool floor = state.range(0) == 1;
  Subject subject(floor);
  if (!subject.error.empty()) return state.SkipWithError(subject.error.c_str());
  if (floor) subject.holdFloorAtLimit();
  Picture picture;
  const GstClockTime clockTime = now();
  const gulong probe = block(subject.appsrc);
  for (int i = 0; i < 8; ++i) subject.tap->push(picture.buffer, picture.caps, clockTime);
  if (level(subject.appsrc) != OutputSink::kPictureLimit) {
    unblock(subject.appsrc, probe);
    return state.SkipWithError("the appsrc is not at its limit");
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) subject.tap->push(picture.buffer, picture.caps, clockTime);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  unblock(subject.appsrc, probe);
  report(state, "ns_per_picture", took.count());
}
BENCHMARK(AtLimit)->Arg(0)->Arg(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    std::printf("\n");
    for (const char* which : {"below", "limit"}) {
      const auto output = g_ns.find(std::string(which) + "/output");
      const auto floor = g_ns.find(std::string(which) + "/floor");
      if (output == g_ns.end() || floor == g_ns.end()) continue;
      const double outputNs = median(output->second);
      const double floorNs = median(floor->second);
      std::printf("%s the limit (medians of %zu): output %.0f ns per picture, floor %.0f ns, "
                  "%.2fx (goal 1.5x)\n",
                  std::string(which) == "below" ? "below" : "at", output->second.size(), outputNs,
                  floorNs, outputNs / floorNs);
    }
  };
  Collector collector;
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kPlainInit,
                                       .reporter = &collector,
                                       .summary = summary});
}

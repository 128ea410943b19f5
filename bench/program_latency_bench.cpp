// Latency from a live test-signal input to the Program tap: each frame's
// capture time (the source's base time plus its timestamp, on the system
// clock every pipeline shares) against the system clock when the Program
// picture composed from it reaches the tap. The frame bridge re-stamps
// frames for production, so the capture time rides along as a reference
// timestamp meta; the compositor pad records it per timestamp, and each
// Program picture is matched to the latest frame at or before its own.
//
// The floor is the same measurement on
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,width=1280,
//     height=720,framerate=30/1 ! compositor ! fakesink
// built from that launch line in this process (a separate process couldn't
// be probed). Goal: within 1.1x of the floor.
#include <gst/gst.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "FrameCpu.h"
#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace {

using tolvan::ProductionEngine;

constexpr size_t kSamples = 150;
constexpr size_t kWarmUp = 30;

GstCaps* captureCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-tolvan-capture");
  return caps;
}

uint64_t systemNow() {
  static GstClock* clock = gst_system_clock_obtain();
  return gst_clock_get_time(clock);
}

// Capture times by timestamp on the compositor pad, and the latencies seen.
class Latency {
 public:
  void composed(uint64_t pts, uint64_t capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_[next_++ % frames_.size()] = {pts, capture};
  }
  void arrived(uint64_t pts, uint64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t bestPts = 0, capture = 0;
    for (const auto& [framePts, frameCapture] : frames_) {
      if (frameCapture && framePts <= pts && framePts >= bestPts) {
        bestPts = framePts;
        capture = frameCapture;
      }
    }
    if (!capture || now < capture) return;
    if (++seen_ > kWarmUp && latencies_.size() < kSamples) {
      latencies_.push_back(static_cast<double>(now - capture) / 1e6);
    }
  }
  bool done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_.size() >= kSamples;
  }
  double medianMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? -1 : sorted[sorted.size() / 2];
  }

 private:
  mutable std::mutex mutex_;
  std::array<std::pair<uint64_t, uint64_t>, 64> frames_{};
  size_t next_ = 0;
  size_t seen_ = 0;
  std::vector<double> latencies_;
};

// Stamps each buffer leaving `element`'s "src" pad with its capture time.
GstPadProbeReturn onCaptured(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstElement* element = GST_ELEMENT(gst_pad_get_parent(pad));
  if (!element) return GST_PAD_PROBE_OK;
  const uint64_t capture = gst_element_get_base_time(element) + GST_BUFFER_PTS(buffer);
  gst_object_unref(element);
  buffer = gst_buffer_make_writable(buffer);
  gst_buffer_add_reference_timestamp_meta(buffer, captureCaps(), capture, GST_CLOCK_TIME_NONE);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onComposed(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GstReferenceTimestampMeta* meta =
          gst_buffer_get_reference_timestamp_meta(buffer, captureCaps())) {
    static_cast<Latency*>(data)->composed(GST_BUFFER_PTS(buffer), meta->timestamp);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onArrived(GstPad*, GstPadProbeInfo* info, gpointer data) {
  static_cast<Latency*>(data)->arrived(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)),
                                       systemNow());
  return GST_PAD_PROBE_OK;
}

void probe(GstPad* pad, GstPadProbeCallback callback, Latency* latency) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, latency, nullptr);
}

double floorMs() {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true name=src ! video/x-raw,width=1280,height=720,framerate=30/1 ! "
      "compositor name=mix ! fakesink name=sink",
      &error);
  if (!pipeline) {
    std::fprintf(stderr, "floor: %s\n", error ? error->message : "?");
    return -1;
  }
  Latency latency;
  auto element = [&](const char* name) { return gst_bin_get_by_name(GST_BIN(pipeline), name); };
  GstElement* src = element("src");
  GstElement* mix = element("mix");
  GstElement* sink = element("sink");
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  GstPad* mixPad = gst_element_get_static_pad(mix, "sink_0");
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  probe(srcPad, onCaptured, &latency);
  probe(mixPad, onComposed, &latency);
  probe(sinkPad, onArrived, &latency);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  tolvan::test::pumpUntil([&] { return latency.done(); }, std::chrono::seconds(30));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstPad* pad : {srcPad, mixPad, sinkPad}) gst_object_unref(pad);
  for (GstElement* e : {src, mix, sink, pipeline}) gst_object_unref(e);
  return latency.done() ? latency.medianMs() : -1;
}

double engineMs() {
  setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  tolvan::test::Harness h;
  ProductionEngine& engine = *h.engine;
  engine.configure({1280, 720, 30});
  tolvan::TestSignalConfig settings;
  settings.width = 1280;
  settings.height = 720;
  std::string error;
  if (!engine.addTestSignal("a", settings, std::nullopt, error)) return -1;
  if (!tolvan::test::pumpUntil([&] { return engine.find("a")->state == "live"; })) return -1;
  engine.setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  ProductionEngine::Input& input = *engine.find("a");

  Latency latency;
  GstElement* src = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline->pipeline), "src");
  if (!src) return -1;
  GstPad* srcPad = gst_element_get_static_pad(src, "src");
  probe(srcPad, onCaptured, &latency);
  probe(input.branches[ProductionEngine::kProgram][0].pad, onComposed, &latency);
  const int id = engine.programTap()->subscribe(
      [&latency](GstBuffer* buffer, GstCaps*, uint64_t) {
        latency.arrived(GST_BUFFER_PTS(buffer), systemNow());
      },
      false);
  tolvan::test::pumpUntil([&] { return latency.done(); }, std::chrono::seconds(30));
  engine.programTap()->unsubscribe(id);
  gst_object_unref(srcPad);
  gst_object_unref(src);
  return latency.done() ? latency.medianMs() : -1;
}

}  // namespace

int main() {
  gst_init(nullptr, nullptr);
  // The input's frames meet Program's output clock at a phase that differs
  // from run to run (up to a frame), so several runs are measured; the
  // figure is their median, with the range beside it.
  constexpr int kRounds = 7;
  std::vector<double> floors, engines;
  for (int round = 0; round < kRounds; ++round) {
    floors.push_back(floorMs());
    engines.push_back(engineMs());
    std::fprintf(stderr, "round %d: floor %.2f ms, engine %.2f ms\n", round, floors.back(),
                 engines.back());
    if (floors.back() < 0 || engines.back() < 0) return 1;
  }
  const double floor = tolvan::bench::median(floors);
  const double engine = tolvan::bench::median(engines);
  std::printf("live test signal to Program, 1280x720@30: median of %zu frames per run, median "
              "of %d runs\n",
              kSamples, kRounds);
  std::printf("  floor: videotestsrc ! compositor ! fakesink   %7.2f ms (%.2f to %.2f)\n", floor,
              *std::min_element(floors.begin(), floors.end()),
              *std::max_element(floors.begin(), floors.end()));
  std::printf("  engine: input pipeline to the Program tap     %7.2f ms (%.2f to %.2f)  "
              "(%.2fx; goal 1.1x)\n",
              engine, *std::min_element(engines.begin(), engines.end()),
              *std::max_element(engines.begin(), engines.end()), engine / floor);
  return 0;
}

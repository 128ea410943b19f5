// Process CPU per frame of a live 1920x1080 NV12 test-signal input (pattern
// "black", 120 fps) with its processing chain, each beside a floor measured
// in the same run:
//   ChainIdle    the input pipeline, no crop, look or rotation; floor
//                NoChain: the same head and hand-off without the chain.
//                Goal: at most 1.05x.
//   ChainColour  the input pipeline with a colour block on; floor
//                ConvertAndLook: the same head, videoconvert to RGBA and
//                LookProcessor::process on each frame, then the hand-off.
//                Goal: at most 1.15x.
// Frames are counted where the source makes them, so frames the hand-off
// drops still count. Floor and chain alternate five times; the summary gives
// the medians and the median of the five ratios.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "composition/CompositionBackend.h"
#include "gst/ManagedPipeline.h"
#include "input/InputPipeline.h"
#include "input/LookProcessor.h"
#include "production/FrameBridge.h"
#include "surface/VideoSurfaceManager.h"
#include "support/BufferCount.h"
#include "BenchMain.h"
#include "FrameCpu.h"
#include "PairedSpans.h"

namespace {

using tolvan::ManagedPipeline;
using tolvan::PipelineError;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 120;
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 240;

using tolvan::bench::benchRuntime;

tolvan::LookParams colourBlock() {
  tolvan::LookParams look;
  look.color.enabled = true;
  look.color.brightness = 0.05f;
  look.color.contrast = 1.1f;
  look.color.saturation = 1.2f;
  return look;
}

// Counts the frames the element named "src" makes.
std::shared_ptr<std::atomic<int>> countSourceFrames(GstElement* pipeline) {
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  auto count = tolvan::test::countBuffers(src, "src");
  gst_object_unref(src);
  return count;
}

double measure(const std::atomic<int>& frames) {
  return tolvan::bench::cpuPerFrame(frames, kWarmUpFrames, kMeasuredFrames);
}

// The input pipeline itself.
double runInput(bool colour) {
  tolvan::InputSource source;
  source.kind = tolvan::InputSource::kTestSignal;
  source.testSignal.pattern = "black";
  source.sourceMode.format = "NV12";
  source.sourceMode.width = kWidth;
  source.sourceMode.height = kHeight;
  source.sourceMode.rateNumerator = kFps;
  source.sourceMode.rateDenominator = 1;
  tolvan::VideoSurfaceManager surfaces;
  tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"),
                              benchRuntime(), surfaces, std::make_shared<tolvan::FrameBridge>(),
                              nullptr);
  if (colour) input.setLook(colourBlock());
  PipelineError error;
  if (!input.start({}, {}, error)) return -1;
  const double ns = measure(*countSourceFrames(input.pipeline->pipeline));
  input.stop("done");
  return ns;
}

// The head and hand-off of an input pipeline by hand, with nothing between
// them, or with the conversion to RGBA and the look processor alone.
double runFloor(bool convertAndLook) {
  ManagedPipeline p("floor", "bench", {});
  PipelineError error;
  GstElement* src = p.add("videotestsrc", "src", error);
  GstElement* caps = p.add("capsfilter", "caps", error);
  GstElement* tee = p.add("tee", "tee", error);
  GstElement* queue = p.add("queue", "handoff-queue", error);
  GstElement* sink = p.add("appsink", "handoff", error);
  if (!src || !caps || !tee || !queue || !sink) return -1;
  g_object_set(src, "is-live", TRUE, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", "black");
  GstCaps* format = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width",
                                        G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight,
                                        "framerate", GST_TYPE_FRACTION, kFps, 1, nullptr);
  g_object_set(caps, "caps", format, nullptr);
  gst_caps_unref(format);
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64{0},
               nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE,
               "enable-last-sample", FALSE, "qos", FALSE, nullptr);
  auto bridge = std::make_shared<tolvan::FrameBridge>();
  g_signal_connect(sink, "new-sample",
                   G_CALLBACK(+[](GstElement* appsink, gpointer data) {
                     GstSample* sample = nullptr;
                     g_signal_emit_by_name(appsink, "pull-sample", &sample);
                     if (sample) {
                       static_cast<tolvan::FrameBridge*>(data)->push(sample);
                       gst_sample_unref(sample);
                     }
                     return GST_FLOW_OK;
                   }),
                   bridge.get());
  if (!p.link(src, caps, error)) return -1;
  GstElement* tail = caps;
  auto processor = std::make_shared<tolvan::LookProcessor>();
  if (convertAndLook) {
    GstElement* convert = p.add("videoconvert", "look-convert", error);
    GstElement* rgba = p.add("capsfilter", "look-caps", error);
    if (!convert || !rgba) return -1;
    g_object_set(convert, "n-threads", std::clamp(std::thread::hardware_concurrency(), 1u, 4u),
                 nullptr);
    GstCaps* rgbaCaps = gst_caps_from_string("video/x-raw, format=(string)RGBA");
    g_object_set(rgba, "caps", rgbaCaps, nullptr);
    gst_caps_unref(rgbaCaps);
    if (!p.link(tail, convert, error) || !p.link(convert, rgba, error)) return -1;
    tail = rgba;
    processor->set(colourBlock());
    GstPad* pad = gst_element_get_static_pad(rgba, "src");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = buffer;
          GstMapInfo map;
          if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
            static_cast<tolvan::LookProcessor*>(data)->process(map.data, kWidth, kHeight,
                                                                kWidth * 4);
            gst_buffer_unmap(buffer, &map);
          }
          return GST_PAD_PROBE_OK;
        },
        processor.get(), nullptr);
    gst_object_unref(pad);
  }
  if (!p.link(tail, tee, error) || !p.link(tee, queue, error) || !p.link(queue, sink, error)) {
    return -1;
  }
  p.measureAt(tee, "input", true, true);
  auto frames = countSourceFrames(p.pipeline);
  if (!p.start(error, false)) return -1;
  const double ns = measure(*frames);
  p.stop("done");
  return ns;
}

constexpr int kPairs = 5;

std::map<std::string, tolvan::bench::PairedResult> g_results;

// Each pair runs the floor first; both sides in milliseconds per frame.
void runPairs(benchmark::State& state, const char* name, bool colour) {
  tolvan::bench::runPairs(
      state, kPairs, [colour] { return runInput(colour) / 1e6; },
      [colour] { return runFloor(colour) / 1e6; },
      {.engineName = "chain_ms_per_frame", .floorName = "floor_ms_per_frame", .floorFirst = true},
      g_results[name]);
}

void ChainIdle(benchmark::State& state) { runPairs(state, "ChainIdle", false); }
void ChainColour(benchmark::State& state) { runPairs(state, "ChainColour", true); }

BENCHMARK(ChainIdle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(ChainColour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto report = [](const char* chain, const char* floor, double goal) {
    if (!g_results[chain].done) return;
    const tolvan::bench::PairedResult& r = g_results[chain];
    std::printf("%s %.3f ms/frame beside %s %.3f ms/frame: %.3fx (median of %d pairs; goal at "
                "most %.2fx)\n",
                chain, r.engine, floor, r.floor, r.ratio, kPairs, goal);
  };
  auto summary = [&report] {
    report("ChainIdle", "NoChain", 1.05);
    report("ChainColour", "ConvertAndLook", 1.15);
  };
  return tolvan::bench::runBenchmarks(argc, argv, {.summary = summary});
}

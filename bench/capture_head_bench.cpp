// Process CPU per frame of a "test:card-1" input pipeline (the simulated
// card at 1920x1080 UYVY, 120 fps: the capture head, the card's
// deinterlacing and conversion, the idle processing chain and the hand-off
// into a frame bridge) over 300 frames, beside a floor measured in the same
// run: the same elements, with the same settings, from gst_parse_launch and
// without any of the engine's probes. Goal: at most 1.1x.
//
// Frames are counted where the source makes them, so frames the hand-off
// drops still count. Floor and input alternate five times; the summary gives
// the medians and the median of the five ratios.
#include <benchmark/benchmark.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "capture/CaptureRegistry.h"
#include "capture/DeviceScan.h"
#include "capture/TestCaptureBackend.h"
#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "surface/VideoSurfaceManager.h"
#include "support/BufferCount.h"
#include "BenchMain.h"
#include "FrameCpu.h"
#include "PairedSpans.h"

namespace {


// Compares the CPU cost per frame of the engine's input pipeline with that of a plain GStreamer
// graph of the same elements. The input run starts the real pipeline, records its element names in
// a global and measures it. The floor run builds its graph from a launch string and goes on only
// if its names match that record, so an input run has to come first. Both sides count buffers at
// the source and share one measuring function; the results land in a second global for the
// summary.
constexpr int kFps = 120;
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 300;
constexpr int kPairs = 5;

using tolvan::bench::benchRuntime;

// The returned pointer is borrowed: it is valid only while the pipeline keeps the element, and
// callers must not unref it.
GstElement* child(GstElement* pipeline, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  if (element) gst_object_unref(element);  // the pipeline holds it
  return element;
}

// Counts the frames the element named "src" makes.
std::shared_ptr<std::atomic<int>> countSourceFrames(GstElement* pipeline) {
  return tolvan::test::countBuffers(child(pipeline, "src"), "src");
}

double measure(const std::atomic<int>& frames) {
  return tolvan::bench::cpuPerFrame(frames, kWarmUpFrames, kMeasuredFrames);
}

// Covers the bin's direct children only, as this iterator doesn't descend into nested bins. Being
// a set, the result doesn't depend on the order in which elements were added.
std::set<std::string> elementNames(GstElement* pipeline) {
  std::set<std::string> names;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    gchar* name = gst_element_get_name(GST_ELEMENT(g_value_get_object(&item)));
    names.insert(name);
    g_free(name);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return names;
}

std::set<std::string> g_inputElements;

double runInput() {
  tolvan::InputSource source;
  source.kind = tolvan::InputSource::kCapture;
  for (tolvan::CaptureDevice& device : tolvan::CaptureRegistry::backend("test")->enumerate(
           benchRuntime(), {}, tolvan::DeviceScan{})) {
    if (device.id == "test:card-1") source.device = std::move(device);
  }
  source.embeddedAudio = false;
  tolvan::VideoSurfaceManager surfaces;
  tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"),
                              benchRuntime(), surfaces, std::make_shared<tolvan::FrameBridge>(),
                              nullptr);
  tolvan::PipelineError error;
  if (!input.start({}, {}, error)) {
    std::fprintf(stderr, "input: %s\n", error.message.c_str());
    return -1;
  }
  g_inputElements = elementNames(input.pipeline->pipeline);
  // The temporary shared pointer lives until the end of this full expression, so the counter
  // outlasts the measurement.
  const double ns = measure(*countSourceFrames(input.pipeline->pipeline));
  input.stop("done");
  return ns;
}

// Repeats the input pipeline's element names, which runFloor checks. The videobox follows the
// appsink without a "!", so it stands in the pipeline unlinked and sees no frames; it is there for
// the name check.
std::string floorDescription() {
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; 16
  // cores give 4.
  const std::string threads =
      std::to_string(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const std::string rate = std::to_string(kFps);
  // The live source makes frames at the clock's pace, not as fast as the CPU allows. The last
  // queue is bounded by its two buffers alone, since zero turns the other limits off, and drops
  // the oldest when full. The appsink needs emit-signals for the new-sample handler.
  return "videotestsrc name=src is-live=true pattern=ball background-color=4280176800 "
         "! capsfilter name=test-caps caps=\"video/x-raw,format=UYVY,width=1920,height=1080,"
         "framerate=" + rate + "/1,interlace-mode=progressive,pixel-aspect-ratio=1/1\" "
         "! deinterlace name=deinterlace mode=auto fields=all "
         "! videoconvert name=convert n-threads=" + threads +
         " ! capsfilter name=format caps=\"video/x-raw,format=I420\" "
         "! videocrop name=crop "
         "! videoconvert name=look-convert n-threads=" + threads +
         " ! capsfilter name=look-caps caps=ANY "
         "! videoflip name=rotate-flip "
         "! videoscale name=rotate-scale n-threads=" + threads +
         " ! capsfilter name=rotate-caps "
         "! videocrop name=rotate-window "
         "! capsfilter name=rotate-window-caps caps=video/x-raw "
         "! tee name=tee allow-not-linked=true "
         "! queue name=handoff-queue max-size-buffers=2 max-size-bytes=0 max-size-time=0 "
         "leaky=downstream "
         "! appsink name=handoff emit-signals=true sync=false max-buffers=1 drop=true "
         "enable-last-sample=false qos=false "
         "videobox name=rotate-box border-alpha=0";
}

// Called for each new sample on the thread that feeds the appsink. pull-sample hands over a
// reference, released here after the push, and gives null at the end of the stream or when the
// sink stops.
GstFlowReturn pushToBridge(GstElement* appsink, gpointer bridge) {
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (sample) {
    static_cast<tolvan::FrameBridge*>(bridge)->push(sample);
    gst_sample_unref(sample);
  }
  return GST_FLOW_OK;
}

double runFloor() {
  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(floorDescription().c_str(), &parseError);
  if (!pipeline) {
    std::fprintf(stderr, "floor: %s\n", parseError ? parseError->message : "?");
    if (parseError) g_error_free(parseError);
    return -1;
  }
  // Only names are compared: a property changed in the engine's pipeline has to be copied into the
  // launch string by hand, or the two sides no longer do the same work.
  if (elementNames(pipeline) != g_inputElements) {
    std::fprintf(stderr, "floor: not the input pipeline's elements\n");
    gst_object_unref(pipeline);
    return -1;
  }
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(child(pipeline, "rotate-flip")), TRUE);
  auto bridge = std::make_shared<tolvan::FrameBridge>();
  // The handler gets a raw pointer, so the bridge has to outlive the streaming threads. The local
  // shared pointer holds it until after the change to NULL below, which stops them.
  g_signal_connect(child(pipeline, "handoff"), "new-sample", G_CALLBACK(pushToBridge),
                   bridge.get());
  auto frames = countSourceFrames(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const double ns = measure(*frames);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ns;
}

tolvan::bench::PairedResult g_result;

// Both sides in milliseconds per frame.
void CardInput(benchmark::State& state) {
  tolvan::bench::runPairs(
      state, kPairs, [] { return runInput() / 1e6; }, [] { return runFloor() / 1e6; },
      {.engineName = "input_ms_per_frame", .floorName = "floor_ms_per_frame"}, g_result);
}

// runPairs runs all the pairs within one call, so the library must not pick an iteration count of
// its own.
BENCHMARK(CardInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TOLVAN_ENGINE_TEST_CAPTURE", "1", 1);
  auto prepare = [] {
    tolvan::TestCaptureFormat format;
    format.rateNumerator = kFps;
    std::string error;
    if (tolvan::controlTestCapture("test:card-1", std::nullopt, format, error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  };
  auto summary = [] {
    if (!g_result.done) return;
    std::printf("CardInput %.3f ms/frame beside the same elements without probes %.3f ms/frame: "
                "%.3fx (median of %d pairs; goal at most 1.10x)\n",
                g_result.engine, g_result.floor, g_result.ratio, kPairs);
  };
  return tolvan::bench::runBenchmarks(argc, argv, {.prepare = prepare, .summary = summary});
}

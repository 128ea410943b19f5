// What a measure point costs per buffer. Each case runs the same pipeline
// with no point (the floor) and with points that count, sample latency and
// detect gaps, and reports process CPU nanoseconds per buffer:
//   Frames1080p30  videotestsrc 1920x1080 I420 30/1 ! fakesink, run flat out;
//   PushOneBuffer  one small timestamped buffer pushed straight into a
//                  fakesink from the benchmark thread, where the probe's own
//                  cost is not lost in the noise of making frames.
// The summary at the end gives the points' share of the 1080p30 pipeline's
// CPU: the probe cost (from PushOneBuffer) over the cost of one 1080p frame.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

#include "BenchMain.h"
#include "gst/ManagedPipeline.h"

namespace {

using tolvan::ManagedPipeline;
using tolvan::PipelineError;

double processCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `buffers` frames through the pipeline; returns process CPU ns spent.
double runOnce(int width, int height, int buffers, int points) {
  ManagedPipeline p("bench", "bench", {});
  bool ended = false;
  p.setEosHandler([&] { ended = true; });
  PipelineError error;
  GstElement* src = p.add("videotestsrc", "src", error);
  g_object_set(src, "num-buffers", buffers, nullptr);
  GstElement* filter = p.add("capsfilter", "filter", error);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* queue = p.add("queue", "queue", error);
  GstElement* sink = p.add("fakesink", "sink", error);
  g_object_set(sink, "sync", FALSE, nullptr);
  if (!p.link(src, filter, error) || !p.link(filter, queue, error) ||
      !p.link(queue, sink, error)) {
    return -1;
  }
  if (points >= 1) p.measureAt(sink, "out", true, true);
  if (points >= 2) p.measureAt(queue, "in", true, true);

  const double before = processCpuNs();
  if (!p.start(error, false)) return -1;
  while (!ended && p.state != tolvan::PipelineState::ERROR) {
    g_main_context_iteration(nullptr, TRUE);
  }
  const double spent = processCpuNs() - before;
  p.stop("done");
  return spent;
}

std::map<std::string, double> g_nsPerBuffer;

void runCase(benchmark::State& state, const char* name, int width, int height, int buffers) {
  const int points = static_cast<int>(state.range(0));
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const double ns = runOnce(width, height, buffers, points);
    if (ns < 0) {
      state.SkipWithError("pipeline failed");
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    ++runs;
  }
  const double perBuffer = total / static_cast<double>(runs * buffers);
  state.counters["cpu_ns_per_buffer"] = perBuffer;
  g_nsPerBuffer[std::string(name) + "/" + std::to_string(points)] = perBuffer;
}

void Frames1080p30(benchmark::State& state) { runCase(state, "1080p30", 1920, 1080, 150); }

// Pushes from our own pad into a measured fakesink, one buffer an iteration.
void PushOneBuffer(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  ManagedPipeline p("push", "bench", {});
  PipelineError error;
  GstElement* sink = p.add("fakesink", "sink", error);
  g_object_set(sink, "sync", FALSE, nullptr);
  if (points >= 1) p.measureAt(sink, "out", true, true);
  GstPad* src = gst_pad_new("src", GST_PAD_SRC);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_set_active(src, TRUE);
  gst_pad_link(src, sinkPad);
  gst_object_unref(sinkPad);
  if (!p.start(error, false)) {
    state.SkipWithError("pipeline failed");
    return;
  }
  gst_pad_push_event(src, gst_event_new_stream_start("bench"));
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420,width=16,height=16,framerate=30/1");
  gst_pad_push_event(src, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(src, gst_event_new_segment(&segment));
  GstClockTime pts = 0;
  timespec begin{}, end{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
  for (auto _ : state) {
    GstBuffer* buffer = gst_buffer_new();
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    pts += GST_SECOND / 30;
    benchmark::DoNotOptimize(gst_pad_push(src, buffer));
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
  const double ns = static_cast<double>(end.tv_sec - begin.tv_sec) * 1e9 +
                    static_cast<double>(end.tv_nsec - begin.tv_nsec);
  const double perBuffer = ns / static_cast<double>(state.iterations());
  state.counters["cpu_ns_per_buffer"] = perBuffer;
  g_nsPerBuffer["push/" + std::to_string(points)] = perBuffer;
  p.stop("done");
  gst_pad_set_active(src, FALSE);
  gst_object_unref(src);
}

BENCHMARK(Frames1080p30)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(PushOneBuffer)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    auto has = [](const char* key) { return g_nsPerBuffer.count(key) > 0; };
    if (!has("push/0") || !has("push/1") || !has("1080p30/0")) return;
    const double floor = g_nsPerBuffer["1080p30/0"];
    const double probe = g_nsPerBuffer["push/1"] - g_nsPerBuffer["push/0"];
    std::printf("one measure point (latency and gaps): %.0f ns/buffer over a %.0f ns/buffer push; "
                "1080p30 floor %.0f ns/buffer; share of pipeline CPU %.4f%%\n",
                probe, g_nsPerBuffer["push/0"], floor, 100.0 * probe / floor);
    if (has("1080p30/1")) {
      std::printf("1080p30 with one point / without: %.4f\n", g_nsPerBuffer["1080p30/1"] / floor);
    }
  };
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .summary = summary});
}

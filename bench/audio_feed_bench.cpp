// What audio feeds cost.
//   FeedsCpu  The engine binary (lean registry) with one test tone and eight
//             48000 Hz stereo feeds to a listener for 10 s: bytes a second
//             per feed (goal: 192000 within 1%) and CPU seconds less the
//             same engine with the tone alone over the same length. Floor in
//             the same run: gst-launch-1.0 taking audiotestsrc at the mix
//             caps into eight queue ! audioconvert ! audioresample !
//             capsfilter ! tcpclientsink branches to the same kind of
//             listener, less audiotestsrc into fakesink. Goal: within 1.5x.
//   Push      ns per AudioFeed::push into a running feed, beside the floor:
//             a header copy and "push-buffer" alone into the same graph; the
//             fastest of five repetitions each. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "output/AudioFeed.h"
#include "support/EngineProcess.h"
#include "support/TestListener.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;
using tolvan::test::TestListener;

constexpr auto kMeasured = 10s;
constexpr auto kSettle = 1s;
constexpr int kFeeds = 8;
constexpr const char* kMixCaps =
    "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";
constexpr const char* kFeedCaps =
    "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved";

std::string floorGraph(int port) {
  std::string graph = std::string("audiotestsrc is-live=true samplesperbuffer=480 ! ") + kMixCaps +
                      " ! tee name=t";
  for (int i = 0; i < kFeeds; ++i) {
    graph += " t. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
             "max-size-time=500000000 ! audioconvert ! audioresample ! " +
             std::string(kFeedCaps) + " ! tcpclientsink host=127.0.0.1 port=" +
             std::to_string(port);
  }
  return graph;
}

std::string floorBaseGraph() {
  return std::string("audiotestsrc is-live=true samplesperbuffer=480 ! ") + kMixCaps +
         " ! fakesink sync=false";
}

void FeedsCpu(benchmark::State& state) {
  for (auto _ : state) {
    EngineOptions options;
    options.logLevel = "warning";
    EngineProcess engine(options);
    if (!engine.start() || engine.hello()["success"] != true) {
      state.SkipWithError("could not start the engine");
      return;
    }
    engine.call("audio.addSource", {{"sourceId", "t"}, {"testTone", Json::object()}});
    std::this_thread::sleep_for(kSettle);

    // The tone alone, beside the floor's source alone.
    const pid_t basePid = launchGraph(floorBaseGraph());
    std::this_thread::sleep_for(kSettle);
    const CpuSpan alone = measureCpu(engine.pid(), basePid, kMeasured);
    endProcess(basePid);

    TestListener feedsListener;
    TestListener floorListener;
    for (int i = 0; i < kFeeds; ++i) {
      const Json answer = engine.call("audio.feed", {{"feedId", "f" + std::to_string(i)},
                                                     {"port", feedsListener.port()},
                                                     {"token", "tok"},
                                                     {"rate", 48000},
                                                     {"channels", 2}});
      if (answer["success"] != true) {
        state.SkipWithError(("audio.feed failed: " + answer.dump()).c_str());
        return;
      }
    }
    const pid_t floorPid = launchGraph(floorGraph(floorListener.port()));
    std::this_thread::sleep_for(kSettle);
    std::vector<size_t> before;
    for (int i = 0; i < kFeeds; ++i) before.push_back(feedsListener.received(i).size());
    const auto started = std::chrono::steady_clock::now();
    const CpuSpan fed = measureCpu(engine.pid(), floorPid, kMeasured);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double slowest = 1e12;
    double fastest = 0.0;
    for (int i = 0; i < kFeeds; ++i) {
      const double rate = (feedsListener.received(i).size() - before[i]) / seconds;
      slowest = std::min(slowest, rate);
      fastest = std::max(fastest, rate);
    }
    endProcess(floorPid);
    engine.call("engine.shutdown");
    engine.waitForExit();

    const double engineCpu = fed.engine - alone.engine;
    const double floorCpu = fed.floor - alone.floor;
    state.counters["slowest_feed_Bps"] = slowest;
    state.counters["fastest_feed_Bps"] = fastest;
    state.counters["engine_feeds_cpu_s"] = engineCpu;
    state.counters["floor_feeds_cpu_s"] = floorCpu;
    state.counters["ratio"] = floorCpu > 0.0 ? engineCpu / floorCpu : 0.0;
    std::printf("\nfeeds: %.0f to %.0f B/s (goal 192000 within 1%%); engine %.3f s, floor %.3f "
                "s of CPU for the feeds over %.0f s: %.2fx (goal within 1.5x)\n",
                slowest, fastest, engineCpu, floorCpu, seconds, floorCpu > 0 ? engineCpu / floorCpu
                                                                               : 0.0);
  }
}
BENCHMARK(FeedsCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Pushes per case: the appsrc queues without a bound ahead of the leaky
// queue, so both cases stop at the same backlog.
constexpr int64_t kPushes = 100'000;
// The fastest of the repetitions: on a shared machine the others measure
// the neighbours too.
double g_pushNs = 0.0;
double g_floorNs = 0.0;

GstBuffer* mixBuffer() {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 480 * 8, nullptr);
  gst_buffer_memset(buffer, 0, 0, 480 * 8);
  GST_BUFFER_DURATION(buffer) = 10'000'000;
  return buffer;
}

void report(benchmark::State& state, double seconds, double& fastest) {
  const double ns = seconds * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns_per_push"] = ns;
  if (fastest == 0.0 || ns < fastest) fastest = ns;
}

void Push(benchmark::State& state) {
  TestListener listener;
  tolvan::AudioFeed feed("bench", {static_cast<uint16_t>(listener.port()), "tok", 48000, 2},
                         std::make_shared<tolvan::MediaTap>(), {}, {});
  std::string error;
  if (!feed.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  GstBuffer* buffer = mixBuffer();
  GstCaps* caps = gst_caps_from_string(kMixCaps);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) feed.push(buffer, caps);
  report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
         g_pushNs);
  feed.stop(true);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
}
BENCHMARK(Push)->Iterations(kPushes)->Repetitions(5);

// The same graph with its appsrc fed directly, its sound written to a
// listener as well: a header copy and the "push-buffer" signal, no lock and
// no caps check.
void PushFloor(benchmark::State& state) {
  TestListener listener;
  const std::string launch =
      std::string("appsrc name=src format=time is-live=true do-timestamp=true block=false "
                  "max-bytes=0 caps=") + kMixCaps +
      " ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=500000000 ! "
      "audioconvert ! audioresample ! " + kFeedCaps +
      " ! tcpclientsink sync=false host=127.0.0.1 port=" + std::to_string(listener.port());
  GstElement* pipeline = gst_parse_launch(launch.c_str(), nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = mixBuffer();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    GstBuffer* copy = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(src, "push-buffer", copy, &flow);
    gst_buffer_unref(copy);
  }
  report(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
         g_floorNs);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  gst_buffer_unref(buffer);
}
BENCHMARK(PushFloor)->Iterations(kPushes)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    if (g_pushNs <= 0.0 || g_floorNs <= 0.0) return;
    std::printf("\npush: %.0f ns, floor (header copy + push-buffer): %.0f ns: %.2fx (goal within "
                "2x)\n", g_pushNs, g_floorNs, g_pushNs / g_floorNs);
  };
  return tolvan::bench::runBenchmarks(
      argc, argv,
      {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true, .summary = summary});
}

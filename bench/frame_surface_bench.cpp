// What JPEG frame surfaces cost.
//   SurfacesCpu  The engine binary (lean registry, "cpu" composition) with a
//                1920x1080 30 fps Program of one test signal, and 1 and then 4
//                frame surfaces of Program (640x360, quality 80, 30 fps) to a
//                listener, each for 20 s: CPU seconds less the same engine
//                with Program alone over the same length, and the records
//                each surface's listener got a second. Floor in the same run:
//                gst-launch-1.0 taking a 1920x1080 30 fps test source in the
//                format Program carries into 1 and 4 queue ! videoscale !
//                videoconvert ! I420 640x360 ! jpegenc ! tcpclientsink
//                branches, less the source into fakesink. Goal: within 1.3x.
//                Program's own cost drifts by as much as a surface costs on
//                a shared machine, so the threads that do a surface's work
//                (its queue's; the floor's branch queues') are measured too.
//                Runs about 3 minutes.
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
#include "support/EngineProcess.h"
#include "support/TestListener.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;
using tolvan::test::TestListener;

constexpr auto kMeasured = 20s;
constexpr auto kSettle = 5s;
// Program's caps on the "cpu" backend. The colorimetry matters: another one
// makes videoconvert convert colours too, which doubles its cost.
constexpr const char* kSourceCaps =
    "video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1,colorimetry=bt709";

std::string floorGraph(int surfaces, int port) {
  std::string graph =
      std::string("videotestsrc is-live=true ! ") + kSourceCaps + " ! tee name=t";
  for (int i = 0; i < surfaces; ++i) {
    graph += " t. ! queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 ! "
             "videoscale ! videoconvert ! "
             "video/x-raw,format=I420,width=640,height=360,pixel-aspect-ratio=1/1 ! "
             "jpegenc quality=80 ! tcpclientsink sync=false host=127.0.0.1 port=" +
             std::to_string(port);
  }
  return graph;
}

std::string floorBaseGraph() {
  return std::string("videotestsrc is-live=true ! ") + kSourceCaps + " ! fakesink sync=false";
}

// Complete records after the token line of everything received so far.
size_t records(const std::string& received) {
  size_t at = received.find('\n');
  if (at == std::string::npos) return 0;
  ++at;
  size_t count = 0;
  while (at + 12 <= received.size()) {
    uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<uint8_t>(received[at + i]);
    if (at + 12 + length > received.size()) break;
    at += 12 + length;
    ++count;
  }
  return count;
}

void SurfacesCpu(benchmark::State& state) {
  for (auto _ : state) {
    EngineOptions options;
    options.logLevel = "warning";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    EngineProcess engine(options);
    if (!engine.start() || engine.hello()["success"] != true ||
        engine.call("production.configure", {{"width", 1920}, {"height", 1080}, {"fps", 30}})
                ["success"] != true ||
        engine.call("input.addTestSignal", {{"inputId", "cam"}, {"width", 1920}, {"height", 1080}})
                ["success"] != true) {
      state.SkipWithError("could not start the engine with Program");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    // Program alone beside the floor's source alone. Taken before and after
    // each span with surfaces, and averaged: Program's own cost drifts on a
    // shared machine by as much as one surface costs.
    auto aloneSpan = [&] {
      const pid_t basePid = launchGraph(floorBaseGraph());
      std::this_thread::sleep_for(kSettle);
      const CpuSpan span = measureCpu(engine.pid(), basePid, kMeasured);
      endProcess(basePid);
      return span;
    };

    TestListener surfacesListener;
    TestListener floorListener;
    size_t firstConnection = 0;
    for (const int surfaces : {1, 4}) {
      const CpuSpan before = aloneSpan();
      for (int i = 0; i < surfaces; ++i) {
        const Json answer = engine.call("surface.frames", {{"surfaceId", "s" + std::to_string(i)},
                                                           {"port", surfacesListener.port()},
                                                           {"token", "tok"}});
        if (answer["success"] != true) {
          state.SkipWithError(("surface.frames failed: " + answer.dump()).c_str());
          return;
        }
      }
      const pid_t floorPid = launchGraph(floorGraph(surfaces, floorListener.port()));
      std::this_thread::sleep_for(kSettle);
      std::vector<size_t> counted;
      for (int i = 0; i < surfaces; ++i) {
        counted.push_back(records(surfacesListener.received(firstConnection + i)));
      }
      // Beside the whole processes, the threads that scale, convert, encode
      // and write: each surface's queue thread, each floor branch's queue
      // thread. Program's drift doesn't reach these.
      const double engineThreadsBefore = threadsCpuSeconds(engine.pid(), "queue:src");
      const double floorThreadsBefore = threadsCpuSeconds(floorPid, "queue");
      const CpuSpan fed = measureCpu(engine.pid(), floorPid, kMeasured);
      const double engineThreads = threadsCpuSeconds(engine.pid(), "queue:src") - engineThreadsBefore;
      const double floorThreads = threadsCpuSeconds(floorPid, "queue") - floorThreadsBefore;
      endProcess(floorPid);
      double slowest = 1e12;
      double fastest = 0.0;
      for (int i = 0; i < surfaces; ++i) {
        const double rate =
            (records(surfacesListener.received(firstConnection + i)) - counted[i]) / fed.seconds;
        slowest = std::min(slowest, rate);
        fastest = std::max(fastest, rate);
      }
      for (int i = 0; i < surfaces; ++i) {
        engine.call("surface.stopFrames", {{"surfaceId", "s" + std::to_string(i)}});
      }
      firstConnection += surfaces;
      const CpuSpan after = aloneSpan();
      const CpuSpan alone{(before.engine + after.engine) / 2, (before.floor + after.floor) / 2,
                          0.0};
      const double engineCpu = fed.engine - alone.engine;
      const double floorCpu = fed.floor - alone.floor;
      const std::string n = std::to_string(surfaces);
      state.counters["engine_cpu_s_" + n] = engineCpu;
      state.counters["floor_cpu_s_" + n] = floorCpu;
      state.counters["ratio_" + n] = floorCpu > 0.0 ? engineCpu / floorCpu : 0.0;
      state.counters["slowest_records_per_s_" + n] = slowest;
      state.counters["threads_ratio_" + n] = floorThreads > 0.0 ? engineThreads / floorThreads : 0.0;
      std::printf("\n%d surface(s), their threads alone: engine %.3f s, floor %.3f s: %.2fx\n",
                  surfaces, engineThreads, floorThreads,
                  floorThreads > 0 ? engineThreads / floorThreads : 0.0);
      std::printf("\n%d surface(s): %.1f to %.1f records/s each; engine %.3f s, floor %.3f s of "
                  "CPU over %.0f s: %.2fx (goal within 1.3x); Program alone %.3f s before, %.3f s "
                  "after\n",
                  surfaces, slowest, fastest, engineCpu, floorCpu, fed.seconds,
                  floorCpu > 0 ? engineCpu / floorCpu : 0.0, before.engine, after.engine);
    }
    engine.call("engine.shutdown");
    engine.waitForExit();
  }
}
BENCHMARK(SurfacesCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}

// What one shared surface of Program costs the engine, on each backend.
//   ProgramSurface/cpu, ProgramSurface/gl
//       The engine binary (lean registry, composition forced to the backend)
//       with a 1920x1080 30 fps Program of four 960x540 test signals, one in
//       each quarter. Spans of 15 s alternate, three pairs: Program alone,
//       then Program with one 1920x1080 30 fps "iosurface" frame surface of
//       Program whose receiver is the surface addon in a real Node process
//       (it reads a pixel of each frame and releases it). Floor in the same
//       run: Program alone. Figures: Program's rate in both (the engine's
//       own pipeline.stats), the frames a second the reader got, the
//       engine's extra CPU with the surface (% of one core, median of the
//       pairs), and where it goes: the surface's streaming thread (converts
//       on "cpu", waits for the read-back on "gl"), the surface's own GL
//       thread that reads back ("surface-reader"), and the change in the GL
//       threads that compose ("gstglcontext"). Goal: Program at 30 fps with
//       the surface. Runs about 4 minutes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "FrameCpu.h"
#include "NodeSurfaceReader.h"
#include "support/EngineProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
using tolvan::test::EngineOptions;
using tolvan::test::EngineProcess;

constexpr auto kSpan = 15s;
constexpr auto kSettle = 4s;
constexpr int kPairs = 3;
const char* const kBackends[] = {"cpu", "gl"};

// Program's measured rate over the stats events from `from` on: the mean of
// the "program" point's fps (the first point when there is one only).
double programFps(const EngineProcess& engine, size_t from) {
  std::vector<double> rates;
  const std::vector<Json> all = engine.messages();
  for (size_t i = from; i < all.size(); ++i) {
    const Json& m = all[i];
    if (!m.is_object() || m.value("event", "") != "pipeline.stats" || !m.contains("data") ||
        !m["data"].is_object() || m["data"].value("pipelineId", "") != "production") {
      continue;
    }
    const Json& data = m["data"];
    const Json* fps = &data["fps"];
    if (data.contains("points") && data["points"].contains("program")) {
      fps = &data["points"]["program"]["fps"];
    }
    if (fps->is_number()) rates.push_back(fps->get<double>());
  }
  // The first second of a span may still carry the last one's change.
  if (rates.size() > 2) rates.erase(rates.begin());
  if (rates.empty()) return 0.0;
  double sum = 0.0;
  for (double r : rates) sum += r;
  return sum / static_cast<double>(rates.size());
}

struct Span {
  double cpuPercent = 0;     // the engine's, of one core
  double fps = 0;            // Program's
  double surfaceThread = 0;  // % of one core: the surface's streaming thread
  double reader = 0;         // the surface's own GL thread
  double composing = 0;      // the GL threads that compose
  double received = 0;       // frames a second the reader got
};

Span measure(EngineProcess& engine, NodeSurfaceReader& reader) {
  const pid_t pid = engine.pid();
  const size_t mark = engine.messageCount();
  const long framesBefore = reader.frames();
  const double streamBefore = threadsCpuSeconds(pid, "queue:src");
  const double readerBefore = threadsCpuSeconds(pid, "surface-reader");
  const double glBefore = threadsCpuSeconds(pid, "gstglcontext");
  const double before = processCpuSeconds(pid);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSpan);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Span span;
  span.cpuPercent = (processCpuSeconds(pid) - before) / seconds * 100;
  span.surfaceThread = (threadsCpuSeconds(pid, "queue:src") - streamBefore) / seconds * 100;
  span.reader = (threadsCpuSeconds(pid, "surface-reader") - readerBefore) / seconds * 100;
  span.composing = (threadsCpuSeconds(pid, "gstglcontext") - glBefore) / seconds * 100;
  span.received = static_cast<double>(reader.frames() - framesBefore) / seconds;
  span.fps = programFps(engine, mark);
  return span;
}

bool startProgram(EngineProcess& engine) {
  if (!engine.start() || engine.hello()["success"] != true ||
      engine.call("production.configure", {{"width", 1920}, {"height", 1080}, {"fps", 30}})
              ["success"] != true) {
    return false;
  }
  Json layers = Json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string id = "in" + std::to_string(i);
    if (engine.call("input.addTestSignal", {{"inputId", id}, {"width", 960}, {"height", 540}})
            ["success"] != true) {
      return false;
    }
    layers.push_back({{"inputId", id},
                      {"x", (i % 2) * 0.5},
                      {"y", (i / 2) * 0.5},
                      {"width", 0.5},
                      {"height", 0.5}});
  }
  const bool live = tolvan::test::eventually(
      [&] {
        int count = 0;
        for (const Json& data : engine.events("input.stateChanged")) {
          count += data.value("state", "") == "live";
        }
        return count >= 4;
      },
      60s);
  return live && engine.call("production.setProgram", {{"inputId", "in0"}, {"layers", layers}})
                         ["success"] == true;
}

void ProgramSurface(benchmark::State& state) {
  const std::string backend = kBackends[state.range(0)];
  state.SetLabel(backend);
  for (auto _ : state) {
    EngineOptions options;
    options.logLevel = "warning";
    options.env["TOLVAN_ENGINE_COMPOSITION"] = backend;
    EngineProcess engine(options);
    if (!startProgram(engine)) {
      state.SkipWithError("could not start the engine with Program");
      return;
    }
    NodeSurfaceReader reader;
    if (!reader.start()) {
      state.SkipWithError("the reader didn't start");
      return;
    }
    std::this_thread::sleep_for(kSettle);
    std::vector<double> extra, aloneFps, withFps, received, surfaceThread, readerThread,
        composingExtra;
    for (int pair = 0; pair < kPairs; ++pair) {
      const Span alone = measure(engine, reader);
      const Json answer = engine.call("surface.frames", {{"surfaceId", "s"},
                                                          {"width", 1920},
                                                          {"height", 1080},
                                                          {"fps", 30},
                                                          {"transport", "iosurface"},
                                                          {"machService", reader.name}});
      if (answer["success"] != true) {
        state.SkipWithError(("surface.frames failed: " + answer.dump()).c_str());
        return;
      }
      std::this_thread::sleep_for(kSettle);
      const Span with = measure(engine, reader);
      engine.call("surface.stopFrames", {{"surfaceId", "s"}});
      std::this_thread::sleep_for(kSettle);
      if (const std::optional<int> status = engine.waitForExit(0ms)) {
        const std::vector<std::string> lines = engine.rawStderr();
        for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
          std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
        state.SkipWithError(("the engine ended with " + std::to_string(*status)).c_str());
        return;
      }
      extra.push_back(with.cpuPercent - alone.cpuPercent);
      aloneFps.push_back(alone.fps);
      withFps.push_back(with.fps);
      received.push_back(with.received);
      surfaceThread.push_back(with.surfaceThread - alone.surfaceThread);
      readerThread.push_back(with.reader);
      composingExtra.push_back(with.composing - alone.composing);
      std::printf("\n%s pair %d: Program alone %.1f%% CPU at %.2f fps; with the surface %.1f%% at "
                  "%.2f fps, %.1f frames/s received; surface thread %.1f%%, reader %.1f%%, "
                  "composing GL %+.1f%%\n",
                  backend.c_str(), pair + 1, alone.cpuPercent, alone.fps, with.cpuPercent,
                  with.fps, with.received, with.surfaceThread - alone.surfaceThread, with.reader,
                  with.composing - alone.composing);
    }
    reader.finish();
    engine.call("engine.shutdown");
    engine.waitForExit();
    state.counters["extra_cpu_percent"] = median(extra);
    state.counters["program_fps_alone"] = median(aloneFps);
    state.counters["program_fps_with_surface"] = median(withFps);
    state.counters["received_fps"] = median(received);
    state.counters["surface_thread_percent"] = median(surfaceThread);
    state.counters["reader_thread_percent"] = median(readerThread);
    state.counters["composing_gl_extra_percent"] = median(composingExtra);
    std::printf("\n%s: the surface costs %.1f%% of one core (median of %d pairs); Program %.2f fps "
                "alone, %.2f fps with it (goal 30); the reader got %.2f frames/s\n",
                backend.c_str(), median(extra), kPairs, median(aloneFps), median(withFps),
                median(received));
  }
}
BENCHMARK(ProgramSurface)->DenseRange(0, 1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // A reader or engine that has gone is reported, not a silent end.
  signal(SIGPIPE, SIG_IGN);
  return tolvan::bench::runBenchmarks(argc, argv, {.gst = tolvan::bench::GstStart::kNone});
}

// The engine recording Program, beside gst-launch-1.0 doing the same work.
//
// CPU: the engine binary with a 1920x1080 30 fps Program, four 960x540 test
// signals and a test tone in the program mix records Program with x264enc
// and AAC to MP4; its CPU seconds over 30 s of recording beside those of the
// floor over 30 s:
//
//   gst-launch-1.0 compositor name=c sink_1::xpos=960 sink_2::ypos=540
//       sink_3::xpos=960 sink_3::ypos=540
//     ! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1
//     ! videoconvert ! video/x-raw,format=NV12
//     ! x264enc bitrate=12000 key-int-max=30 speed-preset=veryfast
//     ! video/x-h264,profile=high ! h264parse ! queue ! mp4mux name=mux ... ! filesink
//     videotestsrc is-live=true ! video/x-raw,width=960,height=540,framerate=30/1 ! c.
//     (four times) audiotestsrc is-live=true ! ... ! avenc_aac ! aacparse ! queue ! mux.
//
// Goal: within 1.2x of the floor.
//
// Drift: a 10-minute recording of the engine (a 640x360 Program, one test
// signal, the tone) and of the floor at that size, side by side; each file's
// audio and video end times are read back with gst-launch-1.0 and the gap
// between them compared. Goal: the engine's gap within one frame (33 ms) of
// the floor's.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "FloorProcess.h"
#include "engine/RecordingEngine.h"
#include "support/RunProcess.h"

namespace {

using namespace std::chrono_literals;
using tolvan::Json;
using tolvan::test::RecordingEngine;

std::string folder() {
  gchar* dir = g_dir_make_tmp("tolvan-recording-bench-XXXXXX", nullptr);
  const std::string path = dir ? dir : "/tmp";
  g_free(dir);
  return path;
}

// The floor's graph at `width` x `height` with `inputs` test signals in a
// grid of two columns, recording to `path`.
std::string floorGraph(int width, int height, int inputs, const std::string& path) {
  const int cellW = inputs > 1 ? width / 2 : width;
  const int cellH = inputs > 2 ? height / 2 : height;
  std::string graph = "-e compositor name=c background=black";
  for (int i = 0; i < inputs; ++i) {
    graph += " sink_" + std::to_string(i) + "::xpos=" + std::to_string((i % 2) * cellW) + " sink_" +
             std::to_string(i) + "::ypos=" + std::to_string((i / 2) * cellH);
  }
  graph += " ! video/x-raw,format=AYUV,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) +
           ",framerate=30/1 ! queue ! videoconvert ! video/x-raw,format=NV12"
           " ! x264enc bitrate=12000 key-int-max=30 speed-preset=veryfast"
           " ! video/x-h264,profile=high ! h264parse"
           " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux."
           " audiotestsrc is-live=true freq=440 volume=0.3 samplesperbuffer=480"
           " ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! audioconvert"
           " ! avenc_aac bitrate=320000 ! aacparse"
           " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux."
           " mp4mux name=mux reserved-max-duration=10800000000000"
           " reserved-moov-update-period=2000000000 reserved-bytes-per-sec=460"
           " ! filesink sync=false location=" +
           path;
  const char* patterns[] = {"smpte", "ball", "snow", "pinwheel"};
  for (int i = 0; i < inputs; ++i) {
    graph += std::string(" videotestsrc is-live=true pattern=") + patterns[i % 4] +
             " ! video/x-raw,width=" + std::to_string(cellW) + ",height=" + std::to_string(cellH) +
             ",framerate=30/1 ! queue ! c.sink_" + std::to_string(i);
  }
  return graph;
}

// Ends a gst-launch-1.0 started with -e so its file is finished.
void finishFloor(pid_t pid) {
  kill(pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// An engine recording Program at `width` x `height` with `inputs` test
// signals and a tone; empty when it didn't get to "recording".
std::unique_ptr<RecordingEngine> startEngine(int width, int height, int inputs,
                                             const std::string& path) {
  RecordingEngine::Options options;
  options.width = width;
  options.height = height;
  auto engine = std::make_unique<RecordingEngine>(options);
  if (!engine->ready()) return nullptr;
  const int cellW = inputs > 1 ? width / 2 : width;
  const int cellH = inputs > 2 ? height / 2 : height;
  const char* patterns[] = {"smpte", "ball", "snow", "pinwheel"};
  for (int i = 0; i < inputs; ++i) {
    engine->engine->call("input.addTestSignal", {{"inputId", "signal-" + std::to_string(i)},
                                                 {"width", cellW},
                                                 {"height", cellH},
                                                 {"pattern", patterns[i % 4]}});
  }
  // Program shows every signal in the floor's grid.
  Json layers = Json::array();
  for (int i = 0; i < inputs; ++i) {
    layers.push_back({{"inputId", "signal-" + std::to_string(i)},
                      {"x", double((i % 2) * cellW) / width},
                      {"y", double((i / 2) * cellH) / height},
                      {"width", double(cellW) / width},
                      {"height", double(cellH) / height}});
  }
  engine->engine->call("production.setProgram", {{"inputId", "signal-0"}, {"layers", layers}});
  engine->engine->call("audio.addSource",
                       {{"sourceId", "tone"}, {"testTone", {{"frequency", 440}, {"volume", 0.3}}}});
  const Json answer = engine->start("bench", {{"path", path}});
  if (answer["success"] != true || !engine->waitForState("bench", "recording")) {
    std::fprintf(stderr, "the engine didn't record: %s\n", answer.dump().c_str());
    return nullptr;
  }
  return engine;
}

void stopEngine(RecordingEngine& engine) {
  engine.control("recording.stop", "bench");
  engine.waitForState("bench", "stopped", 60s);
  engine.shutdown();
}

void BM_EngineRecordingBesideGstLaunch(benchmark::State& state) {
  const std::string dir = folder();
  constexpr auto kSpan = 30s;
  double engineCpu = -1, floorCpu = -1;
  for (auto _ : state) {
    if (auto engine = startEngine(1920, 1080, 4, dir + "/engine.mp4")) {
      const pid_t pid = engine->engine->pid();
      const double before = tolvan::bench::processCpuSeconds(pid);
      std::this_thread::sleep_for(kSpan);
      engineCpu = tolvan::bench::processCpuSeconds(pid) - before;
      stopEngine(*engine);
    }
    const pid_t floor = tolvan::bench::launchGraph(floorGraph(1920, 1080, 4, dir + "/floor.mp4"));
    // Up and recording, as the engine was when its measure began.
    std::this_thread::sleep_for(2s);
    const double before = tolvan::bench::processCpuSeconds(floor);
    std::this_thread::sleep_for(kSpan);
    floorCpu = tolvan::bench::processCpuSeconds(floor) - before;
    finishFloor(floor);
  }
  g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", dir.c_str());
  (void)std::system(command);
  if (engineCpu <= 0 || floorCpu <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["engine_cpu_s"] = engineCpu;
  state.counters["floor_cpu_s"] = floorCpu;
  state.counters["ratio"] = engineCpu / floorCpu;
}

// The end time (pts + duration, in s) of the last buffer of one demuxed
// track, as gst-launch-1.0 reads the file; negative when unreadable.
double trackEnd(const std::string& path, const char* pad) {
  const tolvan::test::ProcessResult result = tolvan::test::runProcess(
      {"/usr/bin/gst-launch-1.0", "-v", "filesrc", "location=" + path, "!", "qtdemux", "name=d",
       std::string("d.") + pad, "!", "fakesink", "silent=false"},
      {}, 300s);
  const std::regex timing(
      R"(pts: (\d+):(\d+):(\d+)\.(\d{9}), duration: (\d+):(\d+):(\d+)\.(\d{9}))");
  double end = -1;
  std::istringstream lines(result.out);
  std::smatch m;
  auto seconds = [&m](int first) {
    return (std::stod(m[first]) * 60 + std::stod(m[first + 1])) * 60 + std::stod(m[first + 2]) +
           std::stod(m[first + 3]) / 1e9;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.find("last-message = chain") == std::string::npos) continue;
    if (std::regex_search(line, m, timing)) end = std::max(end, seconds(1) + seconds(5));
  }
  return end;
}

void BM_TenMinuteDrift(benchmark::State& state) {
  const std::string dir = folder();
  constexpr auto kSpan = 600s;
  double engineGap = NAN, floorGap = NAN, engineVideo = 0, floorVideo = 0;
  for (auto _ : state) {
    auto engine = startEngine(640, 360, 1, dir + "/engine.mp4");
    const pid_t floor = tolvan::bench::launchGraph(floorGraph(640, 360, 1, dir + "/floor.mp4"));
    if (engine) {
      std::this_thread::sleep_for(kSpan);
      stopEngine(*engine);
    }
    finishFloor(floor);
    if (!engine) break;
    engineVideo = trackEnd(dir + "/engine.mp4", "video_0");
    floorVideo = trackEnd(dir + "/floor.mp4", "video_0");
    engineGap = trackEnd(dir + "/engine.mp4", "audio_0") - engineVideo;
    floorGap = trackEnd(dir + "/floor.mp4", "audio_0") - floorVideo;
  }
  g_autofree gchar* command = g_strdup_printf("rm -rf '%s'", dir.c_str());
  (void)std::system(command);
  if (std::isnan(engineGap) || engineVideo <= 0 || floorVideo <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["engine_video_end_s"] = engineVideo;
  state.counters["engine_av_gap_ms"] = engineGap * 1000;
  state.counters["floor_av_gap_ms"] = floorGap * 1000;
  state.counters["gap_difference_ms"] = std::fabs(engineGap - floorGap) * 1000;
}

BENCHMARK(BM_EngineRecordingBesideGstLaunch)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_TenMinuteDrift)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

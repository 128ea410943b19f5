// CPU of playing a 10 s 1920x1080 30 fps H.264 + AAC file through an input
// pipeline (the file head, the idle processing chain, the hand-off into a
// frame bridge and the sound into an audio bridge), from its start to its
// end, beside a floor measured in the same run: gst-launch-1.0 playing the
// same file through uridecodebin with the same branches into synchronised
// fakesinks, a process of its own, its CPU read when it exits. Goal: at most
// 1.1x. The floor:
//
//   gst-launch-1.0 uridecodebin uri=file:///.../bench-1080p.mp4 name=src src. ! queue ! videoconvert ! video/x-raw,format=I420 ! videocrop ! videoconvert ! videoflip ! videoscale ! videocrop ! tee ! queue max-size-buffers=3 ! fakesink sync=true src. ! queue ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! fakesink sync=true
//
// File and floor alternate three times; the summary gives the medians and
// the median of the three ratios.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "audio/AudioBridge.h"
#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/TestMedia.h"
#include "surface/VideoSurfaceManager.h"
#include "BenchMain.h"
#include "FrameCpu.h"
#include "PairedSpans.h"

namespace {

constexpr int kPairs = 3;
constexpr auto kLongest = std::chrono::seconds(60);

using tolvan::bench::benchRuntime;

std::string g_clip;

// CPU seconds of this process while the file plays to its end; -1 on failure.
double runInput() {
  tolvan::InputSource source;
  source.kind = tolvan::InputSource::kFile;
  source.file.path = g_clip;
  source.file.paused = false;
  tolvan::VideoSurfaceManager surfaces;
  tolvan::InputPipeline input("bench", source, *tolvan::findCompositionBackend("cpu"),
                              benchRuntime(), surfaces, std::make_shared<tolvan::FrameBridge>(),
                              std::make_shared<tolvan::AudioBridge>());
  bool ended = false;
  tolvan::InputPipeline::Events events;
  events.fileEnded = [&ended] { ended = true; };
  tolvan::PipelineError error;
  const double before = tolvan::bench::processCpuNs();
  if (!input.start({}, std::move(events), error)) {
    std::fprintf(stderr, "input: %s\n", error.message.c_str());
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + kLongest;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = (tolvan::bench::processCpuNs() - before) / 1e9;
  input.stop("done");
  return ended ? seconds : -1;
}

// CPU seconds of gst-launch-1.0 playing the floor graph to its end.
double runFloor() {
  const std::string graph =
      "uridecodebin uri=file://" + g_clip + " name=src "
      "src. ! queue ! videoconvert ! video/x-raw,format=I420 ! videocrop ! videoconvert "
      "! videoflip ! videoscale ! videocrop ! tee ! queue max-size-buffers=3 max-size-bytes=0 "
      "max-size-time=0 ! fakesink sync=true "
      "src. ! queue ! audioconvert ! audioresample "
      "! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! fakesink sync=true";
  // Made before the fork: the child of a threaded process may not allocate.
  const std::string command = "exec gst-launch-1.0 -q " + graph + " >/dev/null 2>&1";
  const pid_t child = fork();
  if (child == 0) {
    execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

tolvan::bench::PairedResult g_result;

void FileInput(benchmark::State& state) {
  tolvan::bench::runPairs(state, kPairs, runInput, runFloor,
                          {.engineName = "input_cpu_s",
                           .floorName = "floor_cpu_s",
                           .failure = "playing the file failed"},
                          g_result);
}

BENCHMARK(FileInput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto prepare = [] {
    g_clip = tolvan::test::benchClipMp4();
    return true;
  };
  auto summary = [] {
    if (!g_result.done) return;
    std::printf("FileInput %.2f s CPU for 10 s of 1080p30 H.264 + AAC beside gst-launch-1.0 "
                "uridecodebin %.2f s: %.3fx (median of %d pairs; goal at most 1.10x)\n",
                g_result.engine, g_result.floor, g_result.ratio, kPairs);
  };
  return tolvan::bench::runBenchmarks(argc, argv, {.prepare = prepare, .summary = summary});
}

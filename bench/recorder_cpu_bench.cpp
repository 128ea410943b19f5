// CPU cost of a recorder beside the floor. The recorder takes 1920x1080
// 30 fps AYUV pictures and a stereo tone from two media taps (fed by a live
// test source through the engine's own tap branches) and records them with
// x264enc (High), AAC and MP4 for 20 s. The floor is gst-launch-1.0 running
// the same source, conversion, encoder and muxer settings as one pipeline:
//
//   gst-launch-1.0 videotestsrc is-live=true pattern=smpte horizontal-speed=2
//     ! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1
//     ! queue ! videorate ! queue leaky=downstream max-size-buffers=8
//     ! videoconvert ! video/x-raw,format=NV12,...
//     ! x264enc bitrate=12000 key-int-max=60 speed-preset=veryfast
//     ! video/x-h264,profile=high ! h264parse ! queue ! mp4mux ... ! filesink
//     audiotestsrc is-live=true ! ... ! avenc_aac bitrate=320000 ! aacparse ! queue ! mux.
//
// Both span 20 s measured once the recording is up; CPU seconds are user +
// system time of the process. Also reported: pictures the recorder dropped
// (full entry point and keep-up overruns) and sound buffers it dropped.
// Goal: the recorder within 1.2x of the floor.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/EncoderCatalogue.h"
#include "composition/CompositionBackend.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "output/Recorder.h"
#include "BenchMain.h"

namespace {

using namespace tolvan;

constexpr int kSeconds = 20;
const char* const kVideoSource =
    "videotestsrc is-live=true pattern=smpte horizontal-speed=2 "
    "! video/x-raw,format=AYUV,width=1920,height=1080,framerate=30/1";
const char* const kAudioSource =
    "audiotestsrc is-live=true wave=sine samplesperbuffer=480 "
    "! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved";

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double childCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs the main loop, blocking between events, until `done` holds or the
// span passes.
void pumpFor(std::chrono::milliseconds span, const std::function<bool()>& done = {}) {
  const auto end = std::chrono::steady_clock::now() + span;
  // Wakes the blocking iteration to check the time and the condition.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (std::chrono::steady_clock::now() < end && !(done && done())) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
}

bool addSource(ManagedPipeline& pipeline, const char* description, const std::string& prefix,
               std::shared_ptr<MediaTap> tap) {
  GError* gerror = nullptr;
  const std::string full = std::string(description) + " ! identity";
  GstElement* bin = gst_parse_bin_from_description(full.c_str(), TRUE, &gerror);
  if (!bin) return false;
  gst_bin_add(GST_BIN(pipeline.pipeline), bin);
  PipelineError error;
  GstElement* queue = addTapBranch(pipeline, prefix, std::move(tap), 4, error);
  return queue && gst_element_link(bin, queue);
}

struct RecorderRun {
  double cpuSeconds = -1;
  RecorderFigures figures;
};

RecorderRun runRecorder(const std::string& path) {
  RecorderRun result;
  auto video = std::make_shared<MediaTap>();
  auto audio = std::make_shared<MediaTap>();
  ManagedPipeline sources("bench-sources", "bench", {});
  if (!addSource(sources, kVideoSource, "video-", video) ||
      !addSource(sources, kAudioSource, "audio-", audio)) {
    return result;
  }
  PipelineError error;
  if (!sources.start(error)) return result;

  VideoEncodePlan plan;
  for (const EncoderInfo& row : discoverEncoders()) {
    if (row.element == "x264enc") plan.encoderInfo = row;
  }
  plan.profile = "high";
  RecordingSpec spec;
  spec.path = path;
  spec.sourceWidth = 1920;
  spec.sourceHeight = 1080;
  std::string state;
  Recorder recorder(
      "bench", spec, {plan}, "avenc_aac", *findCompositionBackend("cpu"), 1920, 1080, video, audio,
      [&state](const std::string&, const Json& data) { state = data["state"]; },
      [](const std::string&) { return ManagedPipeline::Callbacks{}; }, [] {});
  std::string message;
  if (!recorder.start(message)) {
    std::fprintf(stderr, "the recorder did not start: %s\n", message.c_str());
    return result;
  }
  pumpFor(std::chrono::seconds(15), [&state] { return state == "recording"; });
  const double before = selfCpuSeconds();
  pumpFor(std::chrono::seconds(kSeconds));
  result.cpuSeconds = selfCpuSeconds() - before;
  result.figures = recorder.figures();
  recorder.stop();
  pumpFor(std::chrono::seconds(20), [&state] { return state == "stopped" || state == "error"; });
  sources.stop("bench done");
  return result;
}

double runFloor(const std::string& path) {
  const std::string pipeline =
      std::string(kVideoSource) +
      " ! queue max-size-buffers=8 ! videorate ! queue leaky=downstream max-size-buffers=8"
      " ! videoscale ! videoconvert"
      " ! video/x-raw,format=NV12,width=1920,height=1080,framerate=30/1,pixel-aspect-ratio=1/1"
      " ! x264enc bitrate=12000 key-int-max=60 speed-preset=veryfast"
      " ! video/x-h264,profile=high ! h264parse"
      " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux. " +
      kAudioSource +
      " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=1000000000"
      " ! audiorate skip-to-first=true tolerance=20000000 ! audioconvert ! audioresample"
      " ! audio/x-raw,rate=48000,channels=2 ! avenc_aac bitrate=320000 ! aacparse"
      " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=5000000000 ! mux."
      " mp4mux name=mux reserved-max-duration=10800000000000"
      " reserved-moov-update-period=2000000000 reserved-bytes-per-sec=460"
      " ! filesink sync=false location=" +
      path;
  gchar** argv = nullptr;
  const std::string command = "gst-launch-1.0 -q " + pipeline;
  if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) return -1;
  GPid pid = 0;
  const gboolean spawned = g_spawn_async(
      nullptr, argv, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                               G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
      nullptr, nullptr, &pid, nullptr);
  g_strfreev(argv);
  if (!spawned) return -1;
  // Up and recording, as the recorder was when its measure began.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = childCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const double spent = childCpuSeconds(pid) - before;
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  g_spawn_close_pid(pid);
  return spent;
}

void BM_RecorderBesideGstLaunch(benchmark::State& state) {
  gchar* dir = g_dir_make_tmp("tolvan-recorder-bench-XXXXXX", nullptr);
  const std::string folder = dir ? dir : "/tmp";
  g_free(dir);
  RecorderRun recorder;
  double floor = -1;
  for (auto _ : state) {
    recorder = runRecorder(folder + "/recorder.mp4");
    floor = runFloor(folder + "/floor.mp4");
  }
  for (const char* name : {"recorder.mp4", "floor.mp4"}) std::remove((folder + "/" + name).c_str());
  rmdir(folder.c_str());
  if (recorder.cpuSeconds < 0 || floor <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["recorder_cpu_s"] = recorder.cpuSeconds;
  state.counters["floor_cpu_s"] = floor;
  state.counters["ratio"] = recorder.cpuSeconds / floor;
  state.counters["dropped_frames"] =
      static_cast<double>(recorder.figures.videoDropped + recorder.figures.keepUpOverruns);
  state.counters["keep_up_overruns"] = static_cast<double>(recorder.figures.keepUpOverruns);
  state.counters["dropped_sound"] = static_cast<double>(recorder.figures.audioDropped);
  state.counters["frames"] = static_cast<double>(recorder.figures.videoPushed);
}

BENCHMARK(BM_RecorderBesideGstLaunch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv, {.quietLog = true});
}

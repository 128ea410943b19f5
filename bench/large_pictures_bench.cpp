// Large pictures through the engine binary, as a new user meets them on a
// machine without a graphics card (every figure beside its floor, measured
// in the same run):
//
// Clips: four 6 s clips as cameras and phones record them, made here by the
// machine's own encoders (support/TestMedia.h: H.264 3840x2160 at 60 and 30
// fps, HEVC 3840x2160 at 30 fps, H.264 1920x1080 at 60 fps, with AAC), each
// played alone on a 1280x720 30 fps Program ("cpu", the file plugins' lean
// registry, a 64x64 black signal drawn nowhere keeping production up and
// judged from before the clip comes). For each: the time from "live" to
// "ended" against its length, Program's rate and its "Program slowed"
// warnings meanwhile, and the engine's CPU over that span beside the CPU of
// the floor, a process of its own playing the same file to its end:
//
//   gst-launch-1.0 uridecodebin uri=file:///.../clip.mp4 name=d d. ! queue ! videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! fakesink sync=true d. ! queue ! audioconvert ! fakesink sync=true
//
// Engine and floor alternate three times (medians). A run of its own reads
// the picture's lag behind the clock: the clip's pictures carry their
// numbers, and the input's JPEG frame surface sends each with the time it
// was handed over; the lag of a picture is its time less its number's place
// in the clip, less the least of these. The floor's lag, in this process:
// how late each picture reaches its sink, by the pipeline's clock. Both are
// given for the first second (the decoder's threads start: the floor too
// falls behind there, and catches up) and for the rest. Goals: ended within
// 0.5 s of the length, every picture after the first second within a frame
// of the clock and the first second's no later than the floor's, at most
// 1.5x the floor's CPU, Program at its rate with no "Program slowed".
//
// Scenes, Program's rate and its "Program slowed" warnings while: four 12 s
// 1920x1080 30 fps clips start together on a 2x2 grid of a 1920x1080 Program
// and play to their end; a 3840x2160 30 fps SRT camera (the test tree's
// sender, H.264 at 20 Mbit/s) connects and plays for 12 s on a 1280x720
// Program. Goal: at least 27 fps every second (the slowdown log's own
// threshold), no warning.
//
// Stills, alone on a 1920x1080 Program: a 1920x1080 JPEG (the floor), a
// 4032x3024 JPEG (a 12-megapixel photo) and an 8000x6000 PNG; the engine's
// CPU over 10 s once each has been shown 5 s, and its resident memory then,
// in three rounds (medians). Goals: CPU within 1.2x of the 1920x1080 still,
// resident memory within twice the decoded picture above it, Program at its
// rate with no warning.
//
// With TOLVAN_BENCH_BEFORE naming another engine binary (an earlier build),
// every engine figure is measured for both, in turns within each round, and
// the summary gives both: before and after a change, side by side in one run.
//
// Runs about ten minutes (twice that with a build to compare); the clips are
// made once per build folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "InTurns.h"
#include "PairedSpans.h"
#include "support/CountedFrames.h"
#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/FrameRecords.h"
#include "support/FreeUdpPorts.h"
#include "support/JpegPicture.h"
#include "support/LeanRegistry.h"
#include "support/SrtSender.h"
#include "support/TestListener.h"
#include "support/TestMedia.h"

namespace {

using namespace std::chrono_literals;
using namespace tolvan::bench;
using tolvan::Json;
namespace test = tolvan::test;
using Clock = std::chrono::steady_clock;

constexpr int kPairs = 3;
constexpr int kClipSeconds = 6;
constexpr int kGridSeconds = 12;
constexpr auto kJudgedFromStart = 6s;  // the rate watch judges Program from 5 s in
constexpr auto kStillSettle = 5s;
constexpr auto kStillMeasured = 10s;
constexpr auto kCameraMeasured = 12s;
constexpr double kSlowFps = 27.0;

struct Clip {
  const char* name;
  const char* encoder;
  int width, height, fps;
  std::string path;
};

std::vector<Clip> g_clips = {
    {"H.264 3840x2160 60 fps", "x264enc", 3840, 2160, 60, ""},
    {"H.264 3840x2160 30 fps", "x264enc", 3840, 2160, 30, ""},
    {"HEVC 3840x2160 30 fps", "x265enc", 3840, 2160, 30, ""},
    {"H.264 1920x1080 60 fps", "x264enc", 1920, 1080, 60, ""},
};
std::string g_gridClip;

// The engines measured: this build, and the one TOLVAN_BENCH_BEFORE names.
using tolvan::bench::Build;
std::vector<Build> g_builds;
size_t g_build = 0;  // the one startEngine starts

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double residentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1.0;
}

// Program's measured rate in each statistics record of the production
// pipeline that arrived within the span.
std::vector<double> programRates(const test::EngineProcess& engine, Clock::time_point from,
                                 Clock::time_point to) {
  std::vector<double> rates;
  for (const auto& arrival : engine.arrivals()) {
    const Json& m = arrival.message;
    if (arrival.at < from || arrival.at > to || m.value("event", "") != "pipeline.stats" ||
        m["data"].value("pipelineId", "") != "production") {
      continue;
    }
    const Json& program = m["data"]["points"]["program"];
    if (program.is_object() && program["fps"].is_number()) rates.push_back(program["fps"]);
  }
  return rates;
}

// What a scene did to Program: its lowest rate, the seconds below 27 fps
// and the "Program slowed" warnings.
struct ProgramFigures {
  double lowest = 0;
  int slowSeconds = 0;
  size_t slowed = 0;
  std::string text() const {
    char line[160];
    std::snprintf(line, sizeof line, "Program lowest %.1f fps, %d s below %.0f, %zu \"Program slowed\"",
                  lowest, slowSeconds, kSlowFps, slowed);
    return line;
  }
  bool met() const { return slowSeconds == 0 && slowed == 0; }
};

ProgramFigures programFigures(const test::EngineProcess& engine, Clock::time_point from,
                              Clock::time_point to, size_t slowedBefore) {
  ProgramFigures out;
  const std::vector<double> rates = programRates(engine, from, to);
  out.lowest = rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end());
  for (double rate : rates) out.slowSeconds += rate < kSlowFps;
  out.slowed = engine.warnings("Program slowed").size() - slowedBefore;
  return out;
}

// The engine as the app starts it, on the lean registry of `profile`,
// composing on the CPU at that size and 30 fps. With `keep`, a 64x64 black
// test signal drawn nowhere keeps production up, and the rate watch has
// begun judging Program when this returns.
std::unique_ptr<test::EngineProcess> startEngine(
    int width, int height, bool keep,
    std::map<std::string, std::optional<std::string>> profile = test::fileRegistryEnv()) {
  test::EngineOptions options;
  options.logLevel = "warning";
  options.leanRegistry = false;
  options.env = std::move(profile);
  options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
  options.binary = g_builds[g_build].binary;
  auto engine = std::make_unique<test::EngineProcess>(options);
  if (!engine->start() || engine->hello()["success"] != true ||
      engine->call("production.configure", {{"width", width}, {"height", height}, {"fps", 30}})
              ["success"] != true) {
    return nullptr;
  }
  if (keep) {
    if (engine->call("input.addTestSignal", {{"inputId", "keep"}, {"width", 64}, {"height", 64},
                                             {"fps", 30}, {"pattern", "black"}})["success"] !=
            true ||
        !test::waitForInputState(*engine, "keep", "live", 30s)) {
      return nullptr;
    }
    std::this_thread::sleep_for(kJudgedFromStart);
  }
  return engine;
}

void shutDown(std::unique_ptr<test::EngineProcess>& engine) {
  if (!engine) return;
  engine->call("engine.shutdown");
  engine->waitForExit();
  engine.reset();
}

bool playingEvent(const Json& data, const char* id, bool ended) {
  return data["inputId"] == id && data["ended"] == ended;
}

// ---- clips ----------------------------------------------------------------------------

struct ClipFigures {
  double liveToEnded = -1;  // s
  double cpu = -1;          // CPU seconds from "live" to "ended"
  ProgramFigures program;
};

// One play of the clip through the engine; liveToEnded stays -1 on failure.
ClipFigures playClip(const Clip& clip) {
  ClipFigures out;
  auto engine = startEngine(1280, 720, true);
  if (!engine) return out;
  const size_t from = engine->messageCount();
  const size_t slowedBefore = engine->warnings("Program slowed").size();
  if (engine->call("input.addFile", {{"inputId", "clip"}, {"path", clip.path}, {"loop", false},
                                     {"paused", false}})["success"] != true ||
      !engine->waitForEvent("input.stateChanged", 30s,
                            [](const Json& d) { return d["inputId"] == "clip" && d["state"] == "live"; },
                            from)) {
    return out;
  }
  const auto live = Clock::now();
  const double cpuAtLive = processCpuSeconds(engine->pid());
  engine->call("production.setProgram", {{"inputId", "clip"}});
  if (!engine->waitForEvent("input.playback", 90s,
                            [](const Json& d) { return playingEvent(d, "clip", true); }, from)) {
    return out;
  }
  const auto ended = Clock::now();
  out.cpu = processCpuSeconds(engine->pid()) - cpuAtLive;
  out.liveToEnded = secondsBetween(live, ended);
  // The record of the second it ended in comes within a second.
  std::this_thread::sleep_for(1200ms);
  out.program = programFigures(*engine, live + 1s, ended + 1s, slowedBefore);
  shutDown(engine);
  return out;
}

// The largest lag of pictures behind the clock in the first second of play
// and after it, in ms, and how many pictures were judged; -1 on failure.
struct Lag {
  double startMs = -1;
  double afterMs = -1;
  size_t pictures = 0;
};
constexpr double kStartNs = 1e9;

// The lags of `offsets` (a picture's time less its place in the clip, by
// the time it came after the first), less the least of them.
Lag lagOf(const std::vector<std::pair<double, double>>& offsets) {
  Lag out;
  out.pictures = offsets.size();
  if (offsets.size() < 10) return out;
  double least = offsets.front().second;
  for (const auto& [at, offset] : offsets) least = std::min(least, offset);
  out.startMs = out.afterMs = 0;
  for (const auto& [at, offset] : offsets) {
    double& lag = at < kStartNs ? out.startMs : out.afterMs;
    lag = std::max(lag, (offset - least) / 1e6);
  }
  return out;
}

Lag pictureLag(const Clip& clip) {
  auto engine = startEngine(1280, 720, true);
  if (!engine) return {};
  const size_t from = engine->messageCount();
  test::TestListener listener;
  const bool started =
      engine->call("input.addFile", {{"inputId", "clip"}, {"path", clip.path}, {"loop", false},
                                     {"paused", true}})["success"] == true &&
      test::waitForInputState(*engine, "clip", "live", 30s) &&
      engine->call("surface.frames",
                   {{"surfaceId", "lag"}, {"source", "input"}, {"sourceId", "clip"},
                    {"port", listener.port()}, {"token", "tok"}, {"width", test::kCountedWidth},
                    {"height", test::kCountedHeight}, {"fps", clip.fps}, {"quality", 80}},
                   30s)["success"] == true &&
      engine->call("production.setProgram", {{"inputId", "clip"}})["success"] == true &&
      engine->call("input.setPlayback", {{"inputId", "clip"}, {"paused", false}})["success"] == true &&
      engine->waitForEvent("input.playback", 90s,
                           [](const Json& d) { return playingEvent(d, "clip", true); }, from)
          .has_value();
  std::this_thread::sleep_for(500ms);
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
  shutDown(engine);
  if (!started) return {};

  // Each picture's offset: its time less its place in the clip. Numbers
  // count modulo 256; the place is the one nearest what the time says.
  const double frameNs = 1e9 / clip.fps;
  std::vector<std::pair<double, double>> offsets;
  std::optional<std::pair<double, int64_t>> previous;  // time, place
  for (const test::FrameRecord& record : records) {
    const std::optional<int> number = test::scaledCountedFrameNumber(test::JpegPicture(record.jpeg));
    if (!number) continue;
    const double time = static_cast<double>(record.time);
    int64_t place = *number;
    if (previous) {
      const double expected = previous->second + (time - previous->first) / frameNs;
      place += 256 * std::llround((expected - place) / 256.0);
    }
    previous = {time, place};
    offsets.push_back({time - static_cast<double>(records.front().time), time - place * frameNs});
  }
  return lagOf(offsets);
}

// The floor's pictures: each one's lateness at its sink, by the pipeline's
// clock (never early: it waits there).
struct FloorLateness {
  GstClockTime first = GST_CLOCK_TIME_NONE;
  std::vector<std::pair<double, double>> offsets;
};

GstPadProbeReturn onFloorPicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& lateness = *static_cast<FloorLateness*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstElement* sink = gst_pad_get_parent_element(pad);
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  GstClock* clock = sink ? gst_element_get_clock(sink) : nullptr;
  if (event && clock && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime due = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
    if (GST_CLOCK_TIME_IS_VALID(due)) {
      if (!GST_CLOCK_TIME_IS_VALID(lateness.first)) lateness.first = now;
      const double late = std::max(0.0, static_cast<double>(now) - static_cast<double>(due));
      lateness.offsets.push_back({static_cast<double>(now - lateness.first), late});
    }
  }
  if (clock) gst_object_unref(clock);
  if (event) gst_event_unref(event);
  if (sink) gst_object_unref(sink);
  return GST_PAD_PROBE_OK;
}

Lag floorLag(const Clip& clip) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      ("uridecodebin uri=file://" + clip.path + " name=d d. ! queue ! videoconvert ! videoscale "
       "! video/x-raw,width=1280,height=720 ! fakesink name=v sync=true d. ! queue ! audioconvert "
       "! fakesink sync=true").c_str(),
      &error);
  if (!pipeline) {
    g_clear_error(&error);
    return {};
  }
  FloorLateness lateness;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "v");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onFloorPicture, &lateness, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(
      bus, 90 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool played = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
  if (end) gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return played ? lagOf(lateness.offsets) : Lag{};
}

// The floor playing the clip to its end; CPU seconds, and its wall time.
double floorPlay(const Clip& clip, double& wall) {
  const auto started = Clock::now();
  const pid_t child = launchGraph(
      "uridecodebin uri=file://" + clip.path + " name=d d. ! queue ! videoconvert ! videoscale "
      "! video/x-raw,width=1280,height=720 ! fakesink sync=true d. ! queue ! audioconvert "
      "! fakesink sync=true");
  if (child < 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  wall = secondsBetween(started, Clock::now());
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ClipResult {
  std::vector<ClipFigures> engine;
  std::vector<double> floorCpu, floorWall, ratios;
  Lag lag, floorLag;
};
std::vector<std::vector<ClipResult>> g_clipResults;  // by build, then clip

void Clips(benchmark::State& state) {
  for (auto _ : state) {
    g_clipResults.assign(g_builds.size(), std::vector<ClipResult>(g_clips.size()));
    for (size_t c = 0; c < g_clips.size(); ++c) {
      const Clip& clip = g_clips[c];
      // Each round plays the clip in every build, then in the floor.
      for (int pair = 0; pair < kPairs; ++pair) {
        std::vector<ClipFigures> plays;
        for (g_build = 0; g_build < g_builds.size(); ++g_build) {
          plays.push_back(playClip(clip));
          if (plays.back().liveToEnded <= 0) {
            return state.SkipWithError((std::string("couldn't play ") + clip.name).c_str());
          }
        }
        double wall = 0;
        const double floorCpu = floorPlay(clip, wall);
        if (floorCpu <= 0) {
          return state.SkipWithError((std::string("couldn't play ") + clip.name).c_str());
        }
        for (size_t b = 0; b < g_builds.size(); ++b) {
          ClipResult& result = g_clipResults[b][c];
          result.engine.push_back(plays[b]);
          result.floorCpu.push_back(floorCpu);
          result.floorWall.push_back(wall);
          result.ratios.push_back(plays[b].cpu / floorCpu);
        }
      }
      const Lag floor = floorLag(clip);
      for (g_build = 0; g_build < g_builds.size(); ++g_build) {
        g_clipResults[g_build][c].lag = pictureLag(clip);
        g_clipResults[g_build][c].floorLag = floor;
      }
    }
  }
}
BENCHMARK(Clips)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- scenes ---------------------------------------------------------------------------

struct SceneResult {
  std::string name;
  ProgramFigures program;
  double cores = -1;
  std::string more;
};
std::vector<std::vector<SceneResult>> g_scenes;  // by build

SceneResult grid() {
  SceneResult out{"four 1920x1080 30 fps clips started together on a 2x2 grid of a 1920x1080 Program", {}, -1, ""};
  auto engine = startEngine(1920, 1080, true);
  if (!engine) return out;
  Json layers = Json::array();
  for (int i = 0; i < 4; ++i) {
    layers.push_back({{"inputId", "f" + std::to_string(i)}, {"x", i % 2 * 0.5},
                      {"y", i / 2 * 0.5}, {"width", 0.5}, {"height", 0.5}});
  }
  engine->call("production.setProgram", {{"inputId", "f0"}, {"layers", layers}});
  const size_t from = engine->messageCount();
  const size_t slowedBefore = engine->warnings("Program slowed").size();
  const auto started = Clock::now();
  const double cpuBefore = processCpuSeconds(engine->pid());
  for (int i = 0; i < 4; ++i) {
    engine->call("input.addFile", {{"inputId", "f" + std::to_string(i)}, {"path", g_gridClip},
                                   {"loop", false}, {"paused", false}});
  }
  std::vector<double> ends;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "f" + std::to_string(i);
    if (!engine->waitForEvent("input.playback", 90s,
                              [&](const Json& d) { return playingEvent(d, id.c_str(), true); }, from)) {
      return out;
    }
    ends.push_back(secondsBetween(started, Clock::now()));
  }
  const auto ended = Clock::now();
  out.cores = (processCpuSeconds(engine->pid()) - cpuBefore) / secondsBetween(started, ended);
  std::this_thread::sleep_for(1200ms);
  out.program = programFigures(*engine, started, ended + 1s, slowedBefore);
  char more[120];
  std::snprintf(more, sizeof more, "ended %.1f to %.1f s after the adds (%d s clips)",
                *std::min_element(ends.begin(), ends.end()),
                *std::max_element(ends.begin(), ends.end()), kGridSeconds);
  out.more = more;
  shutDown(engine);
  return out;
}

SceneResult camera() {
  SceneResult out{"a 3840x2160 30 fps SRT camera connecting and playing on a 1280x720 Program", {}, -1, ""};
  auto engine = startEngine(1280, 720, true, test::networkRegistryEnv());
  if (!engine) return out;
  const uint16_t port = test::freeUdpPorts(1).at(0);
  if (engine->call("input.addNetwork", {{"inputId", "cam"}, {"port", port}})["success"] != true) {
    return out;
  }
  engine->call("production.setProgram", {{"inputId", "cam"}});
  const size_t slowedBefore = engine->warnings("Program slowed").size();
  const auto started = Clock::now();
  const double cpuBefore = processCpuSeconds(engine->pid());
  test::SrtSender sender(port, {"--width", "3840", "--height", "2160", "--fps", "30", "--bitrate",
                                "20000", "--picture", "pattern=smpte horizontal-speed=8",
                                "--no-sei", "--seconds", "60"});
  if (!test::waitForInputState(*engine, "cam", "live", 30s)) return out;
  const auto live = Clock::now();
  const Json before = test::inputEntry(*engine, "cam");
  std::this_thread::sleep_for(kCameraMeasured);
  const Json after = test::inputEntry(*engine, "cam");
  const auto ended = Clock::now();
  out.cores = (processCpuSeconds(engine->pid()) - cpuBefore) / secondsBetween(started, ended);
  out.program = programFigures(*engine, started, ended, slowedBefore);
  char more[120];
  std::snprintf(more, sizeof more, "live %.1f s after the sender started, then %.1f pictures a second",
                secondsBetween(started, live),
                (after.value("frames", 0.0) - before.value("frames", 0.0)) /
                    secondsBetween(live, ended));
  out.more = more;
  shutDown(engine);
  return out;
}

void Scenes(benchmark::State& state) {
  for (auto _ : state) {
    g_scenes.assign(g_builds.size(), {});
    for (g_build = 0; g_build < g_builds.size(); ++g_build) {
      g_scenes[g_build] = {grid(), camera()};
      for (const SceneResult& scene : g_scenes[g_build]) {
        if (scene.cores < 0) return state.SkipWithError(("couldn't run " + scene.name).c_str());
      }
    }
  }
}
BENCHMARK(Scenes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- stills ---------------------------------------------------------------------------

struct Still {
  const char* name;
  std::string path;
  double decodedMb;  // the decoder's picture: I420 for JPEG, RGB for PNG
};
std::vector<Still> g_stills;

struct StillFigures {
  double cores = -1;
  double residentMb = -1;
  ProgramFigures program;
};
std::vector<std::vector<std::vector<StillFigures>>> g_stillRuns;  // by build, then still

StillFigures showStill(const Still& still) {
  StillFigures out;
  auto engine = startEngine(1920, 1080, false);
  if (!engine ||
      engine->call("input.addFile", {{"inputId", "still"}, {"path", still.path}, {"image", true}})
              ["success"] != true ||
      !test::waitForInputState(*engine, "still", "live", 60s) ||
      engine->call("production.setProgram", {{"inputId", "still"}})["success"] != true) {
    return out;
  }
  // Production starts with the still: its rate is judged from 5 s in.
  std::this_thread::sleep_for(kStillSettle);
  const size_t slowedBefore = engine->warnings("Program slowed").size();
  const auto from = Clock::now();
  const double cpuBefore = processCpuSeconds(engine->pid());
  std::this_thread::sleep_for(kStillMeasured);
  const auto to = Clock::now();
  out.cores = (processCpuSeconds(engine->pid()) - cpuBefore) / secondsBetween(from, to);
  out.residentMb = residentMb(engine->pid());
  out.program = programFigures(*engine, from, to, slowedBefore);
  shutDown(engine);
  return out;
}

void Stills(benchmark::State& state) {
  for (auto _ : state) {
    g_stillRuns.assign(g_builds.size(), std::vector<std::vector<StillFigures>>(g_stills.size()));
    for (int round = 0; round < kPairs; ++round) {
      for (size_t s = 0; s < g_stills.size(); ++s) {
        for (g_build = 0; g_build < g_builds.size(); ++g_build) {
          const StillFigures shown = showStill(g_stills[s]);
          if (shown.cores < 0) {
            return state.SkipWithError((std::string("couldn't show ") + g_stills[s].name).c_str());
          }
          g_stillRuns[g_build][s].push_back(shown);
        }
      }
    }
  }
}
BENCHMARK(Stills)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- summary --------------------------------------------------------------------------

template <typename T, typename F>
double medianOf(const std::vector<T>& runs, F figure) {
  std::vector<double> values;
  for (const T& run : runs) values.push_back(figure(run));
  return median(values);
}

void summaryOf(size_t b) {
  if (g_builds.size() > 1) std::printf("\n==== %s\n", g_builds[b].label.c_str());
  std::printf("\nClips on a 1280x720 Program (medians of %d; picture lag from a run of its own):\n",
              kPairs);
  const std::vector<ClipResult> none;
  const std::vector<ClipResult>& clips = b < g_clipResults.size() ? g_clipResults[b] : none;
  for (size_t c = 0; c < clips.size() && c < g_clips.size(); ++c) {
    const ClipResult& r = clips[c];
    if (r.engine.empty()) continue;
    const double played = medianOf(r.engine, [](const ClipFigures& f) { return f.liveToEnded; });
    const double engineCpu = medianOf(r.engine, [](const ClipFigures& f) { return f.cpu; });
    const double floorCpu = median(r.floorCpu);
    const double ratio = median(r.ratios);
    const double frameMs = 1000.0 / g_clips[c].fps;
    size_t slowed = 0;
    int slowSeconds = 0;
    double lowest = 1e9;
    for (const ClipFigures& f : r.engine) {
      slowed += f.program.slowed;
      slowSeconds += f.program.slowSeconds;
      lowest = std::min(lowest, f.program.lowest);
    }
    const bool lagMet = r.lag.afterMs >= 0 && r.lag.afterMs <= frameMs && r.floorLag.startMs >= 0 &&
                        r.lag.startMs <= std::max(r.floorLag.startMs, frameMs);
    const bool met = std::abs(played - kClipSeconds) <= 0.5 && lagMet && ratio <= 1.5 &&
                     slowed == 0 && slowSeconds == 0;
    std::printf(
        "  %s: live to ended %.2f s for %d s; picture lag after the first second at most %.1f ms "
        "(a frame: %.1f ms; floor %.1f ms), in the first second %.1f ms (floor %.1f ms; %zu "
        "pictures judged); engine %.2f s CPU (%.2f cores), floor %.2f s (%.2f cores, %.2f s wall): "
        "%.2fx (goal at most 1.5x); Program lowest %.1f fps, %d s below %.0f, %zu \"Program "
        "slowed\" in all %zu plays — %s\n",
        g_clips[c].name, played, kClipSeconds, r.lag.afterMs, frameMs, r.floorLag.afterMs,
        r.lag.startMs, r.floorLag.startMs, r.lag.pictures, engineCpu,
        engineCpu / played, floorCpu, floorCpu / median(r.floorWall), median(r.floorWall), ratio,
        lowest, slowSeconds, kSlowFps, slowed, r.engine.size(), met ? "met" : "NOT MET");
  }

  std::printf("\nScenes:\n");
  for (const SceneResult& scene : b < g_scenes.size() ? g_scenes[b] : std::vector<SceneResult>{}) {
    std::printf("  %s: %s; engine %.2f cores; %s — %s\n", scene.name.c_str(),
                scene.program.text().c_str(), scene.cores, scene.more.c_str(),
                scene.program.met() ? "met" : "NOT MET");
  }

  if (b >= g_stillRuns.size()) return;
  const std::vector<std::vector<StillFigures>>& runs = g_stillRuns[b];
  if (runs.size() != g_stills.size() || runs.empty() || runs[0].empty()) return;
  std::printf("\nStills alone on a 1920x1080 Program (medians of %d):\n", kPairs);
  const double floorCores = medianOf(runs[0], [](const StillFigures& f) { return f.cores; });
  const double floorMb = medianOf(runs[0], [](const StillFigures& f) { return f.residentMb; });
  for (size_t s = 0; s < g_stills.size(); ++s) {
    const double cores = medianOf(runs[s], [](const StillFigures& f) { return f.cores; });
    const double mb = medianOf(runs[s], [](const StillFigures& f) { return f.residentMb; });
    size_t slowed = 0;
    int slowSeconds = 0;
    double lowest = 1e9;
    for (const StillFigures& f : runs[s]) {
      slowed += f.program.slowed;
      slowSeconds += f.program.slowSeconds;
      lowest = std::min(lowest, f.program.lowest);
    }
    if (s == 0) {
      std::printf("  %s (the floor): %.3f cores, %.0f MB resident; Program lowest %.1f fps, %zu "
                  "\"Program slowed\"\n",
                  g_stills[s].name, cores, mb, lowest, slowed);
      continue;
    }
    const bool met = cores <= 1.2 * floorCores && mb - floorMb <= 2 * g_stills[s].decodedMb &&
                     slowed == 0 && slowSeconds == 0;
    std::printf("  %s: %.3f cores, %.2fx the 1920x1080 still (goal at most 1.2x); %.0f MB "
                "resident, %.0f MB above it (goal at most twice the %.0f MB decoded picture); "
                "Program lowest %.1f fps, %d s below %.0f, %zu \"Program slowed\" — %s\n",
                g_stills[s].name, cores, cores / floorCores, mb, mb - floorMb,
                g_stills[s].decodedMb, lowest, slowSeconds, kSlowFps, slowed,
                met ? "met" : "NOT MET");
  }
}

void summary() {
  for (size_t b = 0; b < g_builds.size(); ++b) summaryOf(b);
}

bool prepare() {
  const char* before = std::getenv("TOLVAN_BENCH_BEFORE");
  g_builds = tolvan::bench::buildsToCompare(std::string("before: ") + (before ? before : ""), true);
  try {
    for (Clip& clip : g_clips) {
      clip.path = test::cameraClip(clip.encoder, clip.width, clip.height, clip.fps, kClipSeconds);
    }
    g_gridClip = test::cameraClip("x264enc", 1920, 1080, 30, kGridSeconds);
    g_stills = {
        {"a 1920x1080 JPEG", test::largeStill("jpg", 1920, 1080), 1920 * 1080 * 1.5 / 1048576},
        {"a 4032x3024 JPEG", test::largeStill("jpg", 4032, 3024), 4032 * 3024 * 1.5 / 1048576},
        {"an 8000x6000 PNG", test::largeStill("png", 8000, 6000), 8000 * 6000 * 3.0 / 1048576},
    };
  } catch (const std::exception& e) {
    std::fprintf(stderr, "couldn't make the media: %s\n", e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(argc, argv,
                                      {.gst = tolvan::bench::GstStart::kPlainInit,
                                       .quietLog = true,
                                       .prepare = prepare,
                                       .summary = summary});
}

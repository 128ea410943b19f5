// Preview's rate eased and restored while Program runs slow and is recorded,
// through the real engine binary on each composition backend. Every composed
// frame holds one lock for 50 ms: Preview and Program together get 20
// frames a second, so the engine eases Preview; a recording of Preview,
// which takes it at its full rate, restores it; stopped, Preview is eased
// again, and restored again. No change may fail or rebuild production, stop
// Program's pictures, leave Program's recording without them or fail the
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "engine/FrameEngine.h"
#include "engine/RecordingEngine.h"
#include "support/EngineCalls.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::TempDir;
using test::TestListener;
using namespace std::chrono_literals;

// Of Program's composed pictures, the least share its recording may take in
// two seconds. It takes all but those its entry drops when pictures come all
// at once after a stall; a second without any takes half.
constexpr int64_t kLeastTakenPercent = 75;

// A running count a report of the engine gave, and when the report came.
struct Count {
  int64_t atNs = 0;
  int64_t frames = 0;
};

struct Counts {
  std::vector<Count> recorded;  // pictures recording "r1" took
  std::vector<Count> composed;  // pictures Program composed, over production's rebuilds
};

int64_t steadyNs(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

Counts countsOf(const std::vector<test::EngineProcess::Arrival>& arrivals) {
  Counts counts;
  int64_t composedBefore = 0;  // by production pipelines gone
  int64_t last = 0;
  for (const test::EngineProcess::Arrival& arrival : arrivals) {
    const std::string event = arrival.message.value("event", "");
    const Json& data = arrival.message.value("data", Json::object());
    if (event == "recording.stats") {
      const Json& r1 = data["recordings"].value("r1", Json());
      if (r1.is_object() && r1["state"] == "recording") {
        counts.recorded.push_back({steadyNs(arrival.at), r1["videoFrames"].get<int64_t>()});
      }
    } else if (event == "pipeline.stats" && data.value("pipelineId", "") == "production") {
      const Json& program = data.value("points", Json::object()).value("program", Json());
      if (!program.is_object() || !program["frames"].is_number()) continue;
      const int64_t frames = program["frames"].get<int64_t>();
      if (frames < last) composedBefore += last;  // a new pipeline counts from 0
      last = frames;
      counts.composed.push_back({steadyNs(arrival.at), composedBefore + frames});
    }
  }
  return counts;
}

// Program's count at `atNs`, between the reports around it; none outside them.
std::optional<double> composedAt(const std::vector<Count>& composed, int64_t atNs) {
  for (size_t i = 1; i < composed.size(); ++i) {
    if (composed[i].atNs < atNs) continue;
    const Count& a = composed[i - 1];
    const Count& b = composed[i];
    if (atNs < a.atNs) return std::nullopt;
    const double share =
        b.atNs > a.atNs ? static_cast<double>(atNs - a.atNs) / static_cast<double>(b.atNs - a.atNs)
                        : 1.0;
    return static_cast<double>(a.frames) + share * static_cast<double>(b.frames - a.frames);
  }
  return std::nullopt;
}

std::optional<int64_t> composedBetween(const std::vector<Count>& composed, int64_t fromNs,
                                       int64_t toNs) {
  const auto from = composedAt(composed, fromNs);
  const auto to = composedAt(composed, toNs);
  if (!from || !to) return std::nullopt;
  return static_cast<int64_t>(*to - *from + 0.5);
}

class PreviewEasing : public ::testing::TestWithParam<const char*> {};

TEST_P(PreviewEasing, NeitherEasingNorRestoringTouchesProgramOrItsRecording) {
  EngineOptions options;
  options.env = test::registryProfileEnv("recording", test::recordingPlugins());
  options.leanRegistry = false;
  options.env["TOLVAN_ENGINE_COMPOSITION"] = GetParam();
  options.env["TOLVAN_ENGINE_TEST_HARDWARE"] = "gpu-ms=50";
  EngineProcess engine(std::move(options));
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  // A picture big enough that composing it takes a while: a change of rate
  // then often meets a picture on its way.
  test::okResult(engine, "production.configure", {{"width", 640}, {"height", 360}});
  ASSERT_TRUE(engine.waitForEvent("capabilities.ready", test::kProbes));
  test::okResult(engine, "input.addTestSignal",
                 {{"inputId", "cam"}, {"width", 320}, {"height", 180}});
  ASSERT_TRUE(test::waitForInputState(engine, "cam", "live", 30s));
  test::okResult(engine, "production.setProgram", {{"inputId", "cam"}});
  ASSERT_TRUE(engine.waitForLog("Production running on the " + std::string(GetParam()) + " backend"));

  TempDir dir;
  const std::string path = dir.file("program.mp4");
  const Json started = engine.call(
      "recording.start", {{"recordingId", "r1"}, {"path", path}, {"width", 320}, {"height", 180}},
      30s);
  ASSERT_EQ(started["success"], true) << started.dump();
  const auto startAnswered = std::chrono::steady_clock::now();
  TestListener listener;
  const Json watched = engine.call("surface.frames", {{"surfaceId", "program"},
                                                      {"port", listener.port()},
                                                      {"token", "tok"},
                                                      {"width", 160},
                                                      {"height", 90}},
                                   30s);
  ASSERT_EQ(watched["success"], true) << watched.dump();

  // Eased, then restored at once by a recording of Preview, which takes it
  // at its full rate; eased again once that recording stopped, and restored
  // again.
  auto lines = [&engine](const std::string& text) {
    size_t count = 0;
    for (const Json& line : engine.logLines()) {
      count += line.value("message", "").find(text) != std::string::npos;
    }
    return count;
  };
  for (size_t cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const std::string id = "preview-" + std::to_string(cycle);
    ASSERT_TRUE(test::eventually([&] { return lines("Preview at 15 fps (Program at ") > cycle; },
                                 60s));
    const size_t restores = lines("Preview at 30 fps (");
    const Json preview = engine.call(
        "recording.start",
        {{"recordingId", id},
         {"source", "preview"},
         {"path", dir.file(id + ".mp4")},
         {"width", 320},
         {"height", 180}},
        30s);
    ASSERT_EQ(preview["success"], true) << preview.dump();
    ASSERT_TRUE(test::eventually([&] { return lines("Preview at 30 fps (") > restores; }, 30s));
    const size_t watchedFrames = test::recordsOf(listener.received(0)).size();
    EXPECT_TRUE(test::eventually(
        [&] { return test::recordsOf(listener.received(0)).size() >= watchedFrames + 10; }))
        << "Program goes on after the restore";
    ASSERT_EQ(engine.call("recording.stop", {{"recordingId", id}})["success"], true);
  }
  const auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_EQ(engine.call("recording.stop", {{"recordingId", "r1"}})["success"], true);
  ASSERT_TRUE(engine.waitForEvent("recording.stateChanged", 30s, [](const Json& data) {
    return data["recordingId"] == "r1" && data["state"] == "stopped";
  }));

  for (const Json& line : engine.logLines()) {
    EXPECT_EQ(line.value("message", "").find("Production failed"), std::string::npos) << line.dump();
  }
  for (const Json& data : engine.events("pipeline.error")) {
    EXPECT_NE(data.value("pipelineId", ""), "production") << data.dump();
  }
  for (const Json& data : engine.events("input.stateChanged")) {
    EXPECT_NE(data["state"], "error") << data.dump();
  }
  EXPECT_EQ(test::inputEntry(engine, "cam")["state"], "live");
  // Program's pictures never stopped: a slow Program on a busy machine skips
  // a few frames now and then, a rebuilt one stops for more than a second.
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
  ASSERT_GE(records.size(), 2u);
  uint64_t longestGapNs = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    longestGapNs = std::max(longestGapNs, records[i].time - records[i - 1].time);
  }
  std::printf("[ info ] %s: %llu ms the longest gap between Program's frames\n", GetParam(),
              static_cast<unsigned long long>(longestGapNs / 1'000'000));
  EXPECT_LT(longestGapNs, 900'000'000u);

  // The recording took Program's pictures throughout: in every two seconds
  // between its reports (one a second), it took most of what Program
  // composed over the same span. Its frame-rate element repeats the last
  // picture over any gap, so the file's timestamps show none; what shows is
  // the pictures it took. Pictures the recorder dropped are not taken:
  // Program's pictures that come all at once after a stop overflow its
  // entry, and the file repeats over them as over the stop.
  const Counts counts = countsOf(engine.arrivals());
  ASSERT_GE(counts.recorded.size(), 6u);
  ASSERT_GE(counts.composed.size(), 6u);
  std::string figures;
  int64_t worst = -1;
  for (size_t i = 2; i < counts.recorded.size(); ++i) {
    const Count& from = counts.recorded[i - 2];
    const Count& to = counts.recorded[i];
    const auto composed = composedBetween(counts.composed, from.atNs, to.atNs);
    if (!composed) continue;  // before Program's first report or after its last
    const int64_t taken = to.frames - from.frames;
    figures += " " + std::to_string(taken) + "/" + std::to_string(*composed);
    if (*composed > 0 && (worst < 0 || taken * 100 / *composed < worst)) {
      worst = taken * 100 / *composed;
    }
  }
  std::printf("[ info ] %s: pictures the recording took of those Program composed, in each two "
              "seconds:%s\n",
              GetParam(), figures.c_str());
  EXPECT_GE(worst, kLeastTakenPercent)
      << "the recording missed Program's pictures; taken of composed in each two seconds:"
      << figures;

  // The file's picture lasts the recording's whole span: from the start's
  // answer to the stop, less the first picture's way through the encoder.
  // Its sound lasts the span whether or not pictures came.
  const std::vector<uint64_t> times = test::videoTimestamps(path);
  ASSERT_GE(times.size(), 2u) << "the file's pictures";
  const double videoS = static_cast<double>(times.back() - times.front()) / 1e9 + 1.0 / 30;
  const double spanS = std::chrono::duration<double>(stopAsked - startAnswered).count();
  std::printf("[ info ] %s: %.2f s of pictures in the file for %.2f s of recording\n", GetParam(),
              videoS, spanS);
  EXPECT_GT(videoS, spanS - 1.5);
  EXPECT_LT(videoS, spanS + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Backends, PreviewEasing, ::testing::Values("gl", "cpu"));

}  // namespace
}  // namespace tolvan

// The figures a recording reports add up to its file on both composition
// backends, through the real engine binary: the pictures pushed, plus those
// the frame-rate element repeated, less those it dropped, are the pictures
// GStreamer's own demuxer finds in the file; and the last report, sent once
// the graph has stopped, never reads lower than one before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::eventually;
using test::RecordingEngine;
using test::TempDir;
using namespace std::chrono_literals;

class RecordingCounters : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordingCounters, TheLastReportAddsUpToThePicturesInTheFile) {
  RecordingEngine::Options options;
  options.composition = GetParam();
  RecordingEngine engine(options);
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::string path = dir.file("counted.mp4");
  const Json answer = engine.start("r1", {{"path", path}, {"videoBitrateKbps", 1000}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  ASSERT_TRUE(engine.waitForState("r1", "recording", 60s));
  ASSERT_TRUE(eventually(
      [&] {
        const auto ticks = engine.stats("r1");
        return ticks.size() >= 3 && ticks.back()["durationMs"].get<uint64_t>() >= 5000;
      },
      60s));
  engine.control("recording.stop", "r1");
  ASSERT_TRUE(eventually(
      [&] {
        const auto alone = engine.stats("r1", true);
        return !alone.empty() && alone.back()["state"] == "stopped";
      },
      30s));
  const std::vector<Json> ticks = engine.stats("r1");
  const Json& last = ticks.back();
  ASSERT_EQ(last, engine.stats("r1", true).back());
  for (const char* key : {"videoFrames", "duplicatedFrames", "rateDroppedFrames", "droppedFrames",
                          "audioBuffers", "durationMs"}) {
    uint64_t highest = 0;
    for (size_t i = 0; i + 1 < ticks.size(); ++i) {
      highest = std::max(highest, ticks[i][key].get<uint64_t>());
    }
    EXPECT_GE(last[key].get<uint64_t>(), highest) << key << " fell back: " << last.dump();
  }

  const size_t pictures = test::videoTimestamps(path).size();
  ASSERT_GT(pictures, 0u) << test::discover(path).output;
  const int64_t counted = last["videoFrames"].get<int64_t>() +
                          last["duplicatedFrames"].get<int64_t>() -
                          last["rateDroppedFrames"].get<int64_t>();
  // Within 2; fewer by at most the pictures lost after the frame-rate
  // element, which "droppedFrames" counts among others.
  EXPECT_LE(static_cast<int64_t>(pictures), counted + 2)
      << pictures << " pictures in the file; " << last.dump();
  EXPECT_GE(static_cast<int64_t>(pictures), counted - 2 - last["droppedFrames"].get<int64_t>())
      << pictures << " pictures in the file; " << last.dump();
  std::printf("[ info ] %s: %zu pictures in the file, %lld pushed, %lld repeated, %lld dropped\n",
              GetParam(), pictures, static_cast<long long>(last["videoFrames"].get<int64_t>()),
              static_cast<long long>(last["duplicatedFrames"].get<int64_t>()),
              static_cast<long long>(last["rateDroppedFrames"].get<int64_t>()));
  EXPECT_EQ(engine.shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordingCounters, ::testing::Values("cpu", "gl"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

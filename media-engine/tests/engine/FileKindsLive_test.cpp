// A few kinds of media file through the real binary, as an operator plays
// them (the whole table, exact, runs in this process: input/FileKinds_test):
// - the tone alone in WAV, MP3 and Opus with in and out points: it plays
//   from its in point and ends at its out point, after as long as the
//   stretch;
// - MPEG-TS with B-frames, added paused at its in point and then played:
//   its input's frame surface shows readable pictures only, from the in
//   point's on;
// - a 400 ms loop (MP4, Matroska, MPEG-TS) whose loop is turned off: it
//   ends within the pass under way and what the pass before it queued.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/LoopEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CountedPicture;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class SoundAlone : public test::LoopEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(SoundAlone, PlaysFromItsInPointAndEndsAtItsOutPoint) {
  const size_t mark = engine->messageCount();
  const auto asked = Clock::now();
  addFile("f", test::tonedSound(GetParam()), {{"paused", false}, {"inMs", 2000}, {"outMs", 3000}});
  const auto ended = report("f", [](const Json& d) { return d["ended"] == true; }, 20s, mark);
  ASSERT_TRUE(ended) << "never ended: " << (reports("f").empty() ? "" : reports("f").back().dump());
  const auto playedFor = Clock::now() - asked;
  EXPECT_EQ((*ended)["positionMs"], 3000) << ended->dump();
  // A second of the stretch, and the file's opening.
  EXPECT_GE(playedFor, 950ms);
  EXPECT_LE(playedFor, 4s * test::kSanitizerSlowdown);
  for (const Json& data : reports("f")) {
    if (!data["positionMs"].is_number()) continue;
    EXPECT_GE(data["positionMs"].get<int64_t>(), 2000) << "it played before its in point";
    EXPECT_LE(data["positionMs"].get<int64_t>(), 3000) << "it played past its out point";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, SoundAlone, ::testing::Values("wav", "mp3", "opus"),
                         [](const auto& info) { return std::string(info.param); });

class CuedBFrames : public test::LoopEngine {};

TEST_F(CuedBFrames, ShowsReadablePicturesFromItsInPointOn) {
  addFile("f", test::bFramesClipTs(), {{"paused", true}, {"loop", true}, {"inMs", 2000}});
  watchInput("f");
  ASSERT_TRUE(reaches("f", "live"));
  ASSERT_TRUE(report("f", [](const Json& d) { return d["positionMs"] == 2000; }));
  ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}});
  // Its first pass, and into the next.
  ASSERT_TRUE(passes(2, 60, 0, 30s));
  const std::vector<CountedPicture> seen = inputPictures();
  EXPECT_EQ(inputUnreadable(), 0) << "pictures that tell no number, of " << seen.size();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().number, 60) << numbers(seen);
  for (const CountedPicture& picture : seen) {
    EXPECT_GE(picture.number, 60) << "a picture from before its in point: " << numbers(seen);
  }
}

class LoopTurnedOff : public test::LoopEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoopTurnedOff, EndsWithinThePassUnderWay) {
  // Past what is kept: every pass is sought and decoded, and waits for
  // what is queued after the join to play out within its lead.
  addLoop("f", test::tonedCountedClip(GetParam()), 2000, 2400);
  watchInput("f");
  ASSERT_TRUE(reaches("f", "live"));
  ASSERT_TRUE(passes(3, 60));
  const size_t mark = engine->messageCount();
  const auto asked = Clock::now();
  ok("input.setPlayback", {{"inputId", "f"}, {"loop", false}});
  ASSERT_TRUE(report("f", [](const Json& d) { return d["ended"] == true; }, 15s, mark));
  // The pass under way (400 ms; the join sends it once what is queued
  // after it plays out within its lead, 100 ms) and the end's report:
  // never the second and more of passes the queues after the join hold.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::printf("%s: ended %lld ms after its loop was turned off\n", GetParam(),
              static_cast<long long>(took.count()));
  EXPECT_LE(took, 900ms * test::kSanitizerSlowdown);
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopTurnedOff, ::testing::Values("mp4", "mkv", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

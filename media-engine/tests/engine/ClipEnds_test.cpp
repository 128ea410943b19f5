// A clip's ends through the real binary, in each container the engine plays
// (H.264 and AAC in MP4, Matroska and MPEG-TS, VP8 and Opus in WebM): a clip
// played again after its end plays at its pace, and an in point past a
// file's last picture but inside its sound counts as at its end. A loop's
// seams, every picture and sample of them, are judged in this process
// (input/PassSeams_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/LoopEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

class PlayedAgain : public test::LoopEngine, public ::testing::WithParamInterface<const char*> {};

// Played to its out point, then played again: its pictures come in turn,
// none before its time counted from the play (the engine's own stamps: the
// frame surface drops a picture its encoder is too busy for, which tells
// nothing of the engine). That the in point's picture comes first, and then
// every picture, is judged in this process (input/PassSeams_test.cpp).
TEST_P(PlayedAgain, AClipPlayedAgainAfterItsEndPlaysAtItsPace) {
  addFile("f", test::tonedCountedClip(GetParam()),
          {{"paused", false}, {"inMs", 2000}, {"outMs", 2500}});
  watchInput("f");
  // Counted from before the request that plays the pass: a half-second
  // pass on a loaded machine ends while the pictures are still being read.
  size_t mark = 0;
  ASSERT_TRUE(reaches("f", "live"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("played again " + std::to_string(round) + " times");
    ASSERT_TRUE(report("f", [](const Json& d) { return d["ended"] == true; }, 15s, mark));
    const size_t from = inputPictures().size();
    mark = engine->messageCount();
    const int64_t playedNs = test::steadyNsNow();
    ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}});
    ASSERT_TRUE(test::eventually([&] { return inputPictures().size() >= from + 6; },
                                 10s * test::kSanitizerSlowdown));
    const std::vector<CountedPicture> seen = inputPictures();
    EXPECT_GE(seen[from].number, 60) << numbers(seen, from);
    for (size_t i = from; i < from + 6; ++i) {
      if (i > from) {
        EXPECT_GT(seen[i].number, seen[i - 1].number) << numbers(seen, from);
      }
      const int64_t dueFrames = (seen[i].atNs - playedNs) / (kFrameMs * 1'000'000);
      EXPECT_LE(seen[i].number - 60, dueFrames + 2)
          << numbers(seen, from) << "(the first came " << (seen[from].atNs - playedNs) / 1'000'000
          << " ms after the play)";
    }
  }
}

// The sound runs 25 ms past the last picture; an in point there has no
// picture to show: the file stands on its first, paused and ended, and an
// error names the in point, as for an in point past the file's end. It once
// showed nothing and reported the in point, neither playing nor ended.
TEST_P(PlayedAgain, AnInPointPastTheLastPictureCountsAsAtTheEnd) {
  addFile("f", test::soundPastPicturesClip(GetParam()),
          {{"paused", false}, {"loop", true}, {"inMs", 3000}});
  watchInput("f");
  const auto ended = report("f", [](const Json& d) { return d["ended"] == true; }, 20s);
  ASSERT_TRUE(ended) << "never ended: " << (reports("f").empty() ? "" : reports("f").back().dump());
  bool named = false;
  for (const Json& data : engine->events("engine.log")) {
    named = named || data.value("message", "").find("its in point (3000 ms)") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no error names the in point";
  ASSERT_TRUE(test::eventually([&] { return !inputPictures().empty(); }, 10s));
  EXPECT_EQ(inputPictures().back().number, 0) << "it stands on its first picture";
}

INSTANTIATE_TEST_SUITE_P(Containers, PlayedAgain, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

// A loop's seams through the real binary, in each container the engine plays
// (H.264 and AAC in MP4, Matroska and MPEG-TS, VP8 and Opus in WebM): the
// toned counted clip looped between two pictures' starts, a 2 s stretch for
// 20 passes and a 100 ms one for 50, its pictures read from the input's
// frame surface and the program mix from an audio feed. Every pass plays
// each picture of the stretch once, in turn, and lasts as long as the
// stretch (the high pitch under every thirtieth picture marks the passes in
// the sound); the sound never falls silent for more than 2 ms and never
// steps between two samples by more than the file's own sound does. A clip
// played again after its end shows its in point's picture first, and an in
// point past a file's last picture but inside its sound counts as at its
// end.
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

// A picture's number at a time of the clip, and the time of one.
int pictureAt(int64_t ms) { return static_cast<int>(ms * 30 / 1000); }

struct Row {
  const char* container;
  int64_t inMs;
  int64_t outMs;
  int passes;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.container) + "_" +
         std::to_string(info.param.outMs - info.param.inMs) + "ms";
}

class LoopSeams : public test::LoopEngine, public ::testing::WithParamInterface<Row> {};

TEST_P(LoopSeams, EveryPassPlaysTheStretchOnceInTurnAndItsSoundUnbroken) {
  const Row row = GetParam();
  const std::string clip = test::tonedCountedClip(row.container);
  const int first = pictureAt(row.inMs);
  const int last = pictureAt(row.outMs) - 1;
  listen();
  addLoop("f", clip, row.inMs, row.outMs);
  watchInput("f");
  ASSERT_TRUE(reaches("f", "live"));
  // The first pass begins at the add's seek, as any seek: the seams follow.
  ASSERT_TRUE(passes(2, first));
  const size_t picturesFrom = inputPictures().size();
  const size_t soundFrom = soundMark();
  ASSERT_TRUE(passes(row.passes + 1, first, picturesFrom));
  const size_t soundTo = soundMark();
  const std::vector<CountedPicture> seen = inputPictures();

  // Each pass: the stretch's pictures, each once, in turn, as long as the
  // stretch within a frame.
  size_t at = picturesFrom;
  while (at < seen.size() && seen[at].number != first) ++at;
  const size_t start = at;
  std::ostringstream faults;
  int faultCount = 0;
  int passCount = 0;
  int expected = first;
  int64_t passStartNs = -1;
  for (; at < seen.size() && passCount < row.passes; ++at) {
    if (seen[at].number != expected && faultCount++ < 8) {
      faults << " " << seen[at].number << " where " << expected << " was due ("
             << numbers(seen, at >= 3 ? at - 3 : 0, 8) << ")";
    }
    if (seen[at].number == first) {
      if (passStartNs >= 0) {
        const int64_t lengthMs = (seen[at].atNs - passStartNs) / 1'000'000;
        if (std::abs(lengthMs - (row.outMs - row.inMs)) > kFrameMs && faultCount++ < 8) {
          faults << " a pass of " << lengthMs << " ms";
        }
        ++passCount;
      }
      passStartNs = seen[at].atNs;
    }
    expected = seen[at].number == last ? first : seen[at].number + 1;
  }
  EXPECT_EQ(faultCount, 0) << "pictures:" << faults.str();
  EXPECT_GE(passCount, row.passes) << numbers(seen, start);

  // The sound: unbroken, and each pass as long as the stretch.
  expectUnbrokenSound(clip, soundFrom, soundTo, 2);
  const std::vector<int16_t> sound = this->sound();
  int marksPerPass = 0;
  for (int n = first; n <= last; ++n) marksPerPass += n % 30 == 0;
  const std::vector<int16_t> heard(sound.begin() + static_cast<std::ptrdiff_t>(soundFrom),
                                   sound.begin() + static_cast<std::ptrdiff_t>(soundTo));
  const std::vector<int64_t> marks = test::highPitchStarts(heard);
  const int64_t passSamples = (row.outMs - row.inMs) * test::kToneRate / 1000;
  ASSERT_GE(marks.size(), static_cast<size_t>(marksPerPass * (row.passes - 2)));
  for (size_t i = 0; i + marksPerPass < marks.size(); ++i) {
    const int64_t length = marks[i + marksPerPass] - marks[i];
    EXPECT_LE(std::abs(length - passSamples), kFrameSamples)
        << "a pass of " << length * 1000 / test::kToneRate << " ms in the sound, from sample "
        << soundFrom + marks[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Stretches, LoopSeams,
                         ::testing::Values(Row{"mp4", 2000, 4000, 20}, Row{"mkv", 2000, 4000, 20},
                                           Row{"webm", 2000, 4000, 20}, Row{"ts", 2000, 4000, 20},
                                           Row{"mp4", 2000, 2100, 50}, Row{"mkv", 2000, 2100, 50},
                                           Row{"webm", 2000, 2100, 50}, Row{"ts", 2000, 2100, 50}),
                         rowName);

class PlayedAgain : public test::LoopEngine, public ::testing::WithParamInterface<const char*> {};

// Played to its out point, then played again: the in point's picture comes
// first, then the rest in turn. It once skipped the first picture or two.
TEST_P(PlayedAgain, AClipPlayedAgainAfterItsEndShowsItsInPointFirst) {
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
    EXPECT_EQ(seen[from].number, 60) << numbers(seen, from);
    // Then in turn, none before its time counted from the play. A loaded
    // machine drops pictures that came late (a stall, then the picture
    // due): one missing is not told from one the file skipped, but one
    // repeated, out of turn or shown early is.
    for (size_t i = from + 1; i < from + 6; ++i) {
      EXPECT_GT(seen[i].number, seen[i - 1].number) << numbers(seen, from);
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

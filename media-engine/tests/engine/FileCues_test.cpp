// A position asked of a file as it is added, through the real engine binary
// (lean registry with the file plugins, "cpu" composition), in the ways an
// app cues a clip: every request is written before any answer is read, so
// the position comes while the file's decoder has no pads yet. Each is
// answered "applied" and must take effect: the input shows nothing from the
// file's start, its pictures run from the cued one, and its reports give the
// cued position, in each container the position test plays.
//
// The clip's pictures carry their frame numbers (support/CountedFrames.h);
// the input's JPEG frame surface, asked for with the file, stamps each with
// the time it was handed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/TimedActions.h"
#include "engine/CuedFile.h"
#include "support/BuildPaths.h"
#include "support/GStreamerEnvironment.h"
#include "support/LeanRegistry.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::FileEngine;
using test::steadyNsNow;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

using test::CuedFile;
using test::kCueFrame;
using test::kCueMs;
using test::kColdSlack;
using test::kFrameMs;
using test::kFrameNs;
using test::kTimeSlackNs;
using test::kWarmSlack;

class FileCues : public CuedFile, public ::testing::WithParamInterface<const char*> {};

TEST_P(FileCues, AddedPausedAndCuedItPlaysFromTheCue) {
  const int64_t cued = addCued(GetParam(), {{"paused", true}}, {{{"positionMs", kCueMs}}});
  ASSERT_TRUE(reaches("f", "live"));
  // The cue is sought and held: its report comes once the file opened.
  ASSERT_TRUE(report("f", [](const Json& d) { return d["hasVideo"] == true; }));
  // Played once the surface sent the cued picture: a surface still encoding
  // its first picture keeps only the newest waiting, and beside busy loops
  // it dropped 60 and 61 of a play made 36 ms after the file opened.
  ASSERT_FALSE(picturesAfter(cued, 1).empty());
  const int64_t played = control({{"paused", false}});
  // A second of playing.
  expectRunFromTheCue(picturesAfter(played, test::kCountedFps), "after the play", kWarmSlack);
  std::vector<CountedPicture> paused;
  for (const CountedPicture& picture : pictures()) {
    if (picture.atNs > cued && picture.atNs <= played) paused.push_back(picture);
  }
  const auto other = std::count_if(paused.begin(), paused.end(), [](const CountedPicture& p) {
    return std::abs(p.number - kCueFrame) > 1;
  });
  EXPECT_EQ(other, 0) << "what the paused file showed: " << numbers(paused, 10);
  expectReportsFromTheCue();
}

// Only the latest position counts.
TEST_P(FileCues, AddedPlayingAndSoughtItPlaysFromThere) {
  const int64_t sought = addCued(GetParam(), {{"paused", false}},
                                 {{{"positionMs", 4000}}, {{"positionMs", kCueMs}}});
  expectRunFromTheCue(picturesAfter(sought, test::kCountedFps), "after the seek", kColdSlack);
  expectReportsFromTheCue();
}

TEST_P(FileCues, AddedPlayingAndStartedAtATimeItShowsTheCueAtThatTime) {
  // The same moment on both clocks: the engine maps the wall clock's time
  // onto the monotonic clock the pictures are stamped on.
  const double atMs = epochMsNow() + 1000;
  const int64_t atNs = steadyNsNow() + 1'000'000'000;
  const int64_t asked =
      addCued(GetParam(), {{"paused", false}},
              {{{"positionMs", kCueMs}, {"paused", false}, {"startAtMs", atMs}}});
  const std::vector<CountedPicture> after = picturesAfter(atNs, test::kCountedFps);
  ASSERT_FALSE(after.empty());

  std::vector<CountedPicture> shown;
  for (const CountedPicture& picture : pictures()) {
    if (picture.atNs > asked) shown.push_back(picture);
  }
  std::string timeline;
  for (size_t i = 0; i < shown.size() && i < 8; ++i) {
    timeline += std::to_string(shown[i].number) + " at " +
                std::to_string((shown[i].atNs - atNs) / 1'000'000) + " ms, ";
  }
  SCOPED_TRACE("the pictures, from the time: " + timeline);

  const auto moving = std::find_if(shown.begin(), shown.end(), [atNs](const CountedPicture& p) {
    return p.atNs >= atNs - kTimeSlackNs;
  });
  ASSERT_NE(moving, shown.end());
  // Open before its time, the cued picture came alone and was sent as it
  // came; opened after it, the pictures ran at once.
  expectRunFromTheCue(shown, "after the request",
                      moving != shown.begin() ? kWarmSlack : kColdSlack);
  if (moving != shown.begin()) {
    // Open before its time: only the cued picture is shown until then, and
    // from then on the pictures run from it at their pace, the first within
    // two frames of its time.
    const auto other = std::count_if(shown.begin(), moving, [](const CountedPicture& p) {
      return std::abs(p.number - kCueFrame) > 1;
    });
    EXPECT_EQ(other, 0) << "held before its time";
    const int64_t dueNs = atNs + (moving->number - kCueFrame) * kFrameNs;
    EXPECT_LE(std::abs(moving->atNs - dueNs), kTimeSlackNs)
        << "picture " << moving->number << " came " << (moving->atNs - dueNs) / 1'000'000
        << " ms from its time";
  } else {
    // A machine so busy that the file opened only after the time: it starts
    // at the cue at once, and plays on without waiting.
    const auto next = std::find_if(shown.begin(), shown.end(), [](const CountedPicture& p) {
      return p.number > kCueFrame + 1;
    });
    ASSERT_NE(next, shown.end());
    EXPECT_LT(next->atNs - shown.front().atNs, 500'000'000) << "it plays on at once";
  }
  expectReportsFromTheCue();
}

// Added while Program is rebuilt for a new format, the input has no
// pipeline yet: the engine keeps the cue until its pipeline is made. A
// pipeline made later for the same input (a refresh) starts the file anew
// rather than replay the cue it already played.
TEST_F(CuedFile, ACueAskedBeforeTheInputsPipelineIsMadeIsKeptForIt) {
  addFile("keep", test::countedClip("mp4"), {{"paused", false}, {"loop", true}});
  ASSERT_TRUE(reaches("keep", "live"));
  engine->request("production.configure", {{"width", 480}, {"height", 270}, {"fps", 30}});
  const int64_t sought = addCued("mp4", {{"paused", false}}, {{{"positionMs", kCueMs}}});
  expectRunFromTheCue(picturesAfter(sought, test::kCountedFps), "after the seek", kColdSlack);
  expectReportsFromTheCue();

  const int64_t refreshed = steadyNsNow();
  ok("input.refresh", {{"inputId", "f"}});
  // The old pipeline may hand over a picture or two more as it stops; the
  // new one's run starts where the numbers jump.
  const std::vector<CountedPicture> after = picturesAfter(refreshed, test::kCountedFps);
  const std::vector<CountedPicture> all = pictures();
  auto last = std::find_if(all.rbegin(), all.rend(),
                           [refreshed](const CountedPicture& p) { return p.atNs <= refreshed; });
  ASSERT_NE(last, all.rend());
  int previous = last->number;
  auto anew = after.begin();
  while (anew != after.end() && anew->number == previous + 1) previous = (anew++)->number;
  ASSERT_NE(anew, after.end()) << "the refreshed file's pictures: " << numbers(after, 10);
  EXPECT_LE(anew->number, 1) << "the refreshed file, from picture " << last->number << ": "
                             << numbers(after, 10);
}

// The containers of the position test: MPEG-TS's demuxer stamps from the
// muxer's offset, so its cue is sought only once the file's start is known.
INSTANTIATE_TEST_SUITE_P(Containers, FileCues, ::testing::Values("mp4", "mkv", "webm", "ts"));

// The controls a file's first picture brings, made in the moment in which
// its pipeline has prerolled on its way to playing and GStreamer has yet to
// carry it on: a busy machine opens that moment by chance (a timed start
// once in about a hundred froze on its cued picture until the watchdog
// restarted the file from its top). The test tracer "tolvanheldstart"
// (tests/heldstart) holds it open on purpose, and the file's first picture
// reaches the engine only inside it.
enum class FirstControl { kTimedStart, kSeek, kPlayAndSeek, kTrim, kPauseAndPlay };

struct HeldRow {
  const char* container;
  FirstControl control;
};

std::string PrintToString(const HeldRow& row) {
  static const char* const kNames[] = {"TimedStart", "Seek", "PlayAndSeek", "Trim", "PauseAndPlay"};
  return std::string(row.container) + "_" + kNames[static_cast<int>(row.control)];
}

class HeldStart : public CuedFile, public ::testing::WithParamInterface<HeldRow> {
 protected:
  static constexpr int kHoldMs = 4000 * test::kSanitizerSlowdown;
  // Pictures that must follow one another at the file's pace.
  static constexpr size_t kRun = 45;
  static constexpr int64_t kStallNs = 1'000'000'000LL * test::kSanitizerSlowdown;

  std::map<std::string, std::optional<std::string>> registry() const override {
    auto env = test::fileRegistryEnv();
    const std::string plugin = std::string(test::testBinaryDir()) + "/heldstart/plugin";
    env["GST_PLUGIN_PATH_1_0"] = plugin;
    env["GST_PLUGIN_PATH"] = plugin;
    env["GST_TRACERS"] =
        "tolvanheldstart(pipeline=input:f,hold-ms=" + std::to_string(kHoldMs) + ")";
    return env;
  }

  // The first kRun pictures after `fromNs` come at the file's pace from
  // then on, with no gap a stall leaves, and never go back (a paused file's
  // last picture may come again as it plays on).
  void expectPlaysOn(int64_t fromNs) const {
    const std::vector<CountedPicture> after = picturesAfter(fromNs, kRun);
    int64_t previousNs = fromNs;
    for (size_t i = 0; i < after.size() && i < kRun; ++i) {
      ASSERT_LE(after[i].atNs - previousNs, kStallNs)
          << "it stalled before picture " << after[i].number << ": " << numbers(after, kRun);
      ASSERT_TRUE(i == 0 || after[i].number >= after[i - 1].number)
          << "it went back: " << numbers(after, kRun);
      previousNs = after[i].atNs;
    }
  }
};

TEST_P(HeldStart, TheFilePlaysOnFromWhereItsFirstControlPutIt) {
  const std::string container = GetParam().container;
  switch (GetParam().control) {
    case FirstControl::kTimedStart: {
      // Far enough ahead for the file to open before it on a busy machine.
      const double aheadMs = 5000.0 * test::kSanitizerSlowdown;
      const double atMs = epochMsNow() + aheadMs;
      const int64_t atNs = steadyNsNow() + static_cast<int64_t>(aheadMs * 1e6);
      const int64_t asked =
          addCued(container, {{"paused", false}},
                  {{{"positionMs", kCueMs}, {"paused", false}, {"startAtMs", atMs}}});
      const std::vector<CountedPicture> first = picturesAfter(asked, 1);
      ASSERT_FALSE(first.empty());
      // A file that opened only after its time starts at once.
      const bool openedInTime = first.front().atNs < atNs - kTimeSlackNs;
      expectPlaysOn(openedInTime ? atNs - kTimeSlackNs : first.front().atNs - 1);
      const std::vector<CountedPicture> shown = picturesAfter(asked, 1);
      expectRunFromTheCue(shown, "after the request", openedInTime ? kWarmSlack : kColdSlack);
      if (openedInTime) {
        // Held on the cued picture until the time, then on from it at its
        // pace, the first within two frames of its time.
        const auto moving = std::find_if(shown.begin(), shown.end(), [](const CountedPicture& p) {
          return p.number > kCueFrame + 1;
        });
        ASSERT_NE(moving, shown.end());
        const int64_t dueNs = atNs + (moving->number - kCueFrame) * kFrameNs;
        EXPECT_LE(std::abs(moving->atNs - dueNs), kTimeSlackNs)
            << "picture " << moving->number << " came " << (moving->atNs - dueNs) / 1'000'000
            << " ms from its time; " << numbers(shown, 10);
      }
      expectReportsFromTheCue();
      break;
    }
    case FirstControl::kSeek:
    case FirstControl::kPlayAndSeek: {
      // Added paused, it is played as well before it opens.
      const bool played = GetParam().control == FirstControl::kPlayAndSeek;
      std::vector<Json> cues = {Json{{"positionMs", kCueMs}}};
      if (played) cues.insert(cues.begin(), Json{{"paused", false}});
      const int64_t sought = addCued(container, {{"paused", played}}, cues);
      const std::vector<CountedPicture> after = picturesAfter(sought, kRun);
      expectRunFromTheCue(after, "after the seek", kColdSlack);
      expectPlaysOn(after.front().atNs - 1);
      expectReportsFromTheCue();
      break;
    }
    case FirstControl::kTrim: {
      addCued(container, {{"paused", false}, {"inMs", kCueMs}}, {});
      const std::vector<CountedPicture> after = picturesAfter(0, kRun);
      expectRunFromTheCue(after, "of the trimmed file", kColdSlack);
      expectPlaysOn(after.front().atNs - 1);
      break;
    }
    case FirstControl::kPauseAndPlay: {
      addCued(container, {{"paused", false}}, {});
      // Its first picture made it live.
      ASSERT_TRUE(reaches("f", "live"));
      control({{"paused", true}});
      const int64_t played = control({{"paused", false}});
      expectPlaysOn(played);
      break;
    }
  }
}

std::vector<HeldRow> heldRows() {
  std::vector<HeldRow> rows;
  for (const char* container : {"mp4", "mkv", "webm", "ts"}) {
    for (const FirstControl control :
         {FirstControl::kTimedStart, FirstControl::kSeek, FirstControl::kPlayAndSeek,
          FirstControl::kTrim, FirstControl::kPauseAndPlay}) {
      rows.push_back({container, control});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Controls, HeldStart, ::testing::ValuesIn(heldRows()),
                         [](const ::testing::TestParamInfo<HeldRow>& info) {
                           return PrintToString(info.param);
                         });

}  // namespace
}  // namespace tolvan

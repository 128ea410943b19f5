// A short loop through the real binary, in each container: the counted
// clip (each picture carries its number) looping between in and out points
// 100 ms apart, pictures 60 to 62, read from the input's JPEG frame surface,
// with its sound in the mix. Once a pass is kept it plays from memory; the
// loop shows those pictures and no other, in their order, one pass every
// 100 ms, and its sound never falls silent. A pause holds the picture, a
// play goes on, and the loop turned off ends after the pass under way. A
// new look keeps the loop's pace. (What the replay saves is measured by
// bench/short_loops_bench.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/CountedPictures.h"
#include "engine/FileEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::steadyNsNow;
using test::turnedReading;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int kFirst = 60;  // at 2000 ms
constexpr int kLast = 62;   // ends at 2100 ms
constexpr int64_t kPassMs = 100;

class ShortLoops : public test::FileEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    FileEngine::SetUp();
    if (HasFatalFailure()) return;
    ok("input.addFile", {{"inputId", "f"},
                         {"path", test::countedClip(GetParam())},
                         {"paused", false},
                         {"loop", true},
                         {"inMs", 2000},
                         {"outMs", 2000 + kPassMs}});
    ok("surface.frames", {{"surfaceId", "counted"}, {"source", "input"}, {"sourceId", "f"},
                          {"port", listener_.port()}, {"token", "tok"},
                          {"width", test::kCountedWidth}, {"height", test::kCountedHeight},
                          {"fps", 60}, {"quality", 90}});
    ok("production.setProgram", {{"inputId", "f"}});
    ok("audio.addSource", {{"sourceId", "f"}, {"input", "f"}});
    ASSERT_TRUE(reaches("f", "live"));
  }

  // Waits until the surface showed `count` passes of the loop.
  bool loopedTimes(int count) {
    return test::eventually(
        [&] {
          int unreadable = 0;
          const std::vector<CountedPicture> all = reader_.read(unreadable);
          int passes = 0;
          for (size_t i = 1; i < all.size(); ++i) passes += all[i].number < all[i - 1].number;
          return passes >= count;
        },
        30s * test::kSanitizerSlowdown);
  }

  // The pictures handed over from `fromNs` on, once one came after `span`
  // (or the bound passed: none may come).
  std::vector<CountedPicture> picturesOver(int64_t fromNs, std::chrono::milliseconds span,
                                           std::chrono::milliseconds bound = 30s) {
    const int64_t until = fromNs + std::chrono::nanoseconds(span).count();
    std::vector<CountedPicture> found;
    test::eventually(
        [&] {
          found.clear();
          int unreadable = 0;
          bool past = false;
          for (const CountedPicture& picture : reader_.read(unreadable)) {
            if (picture.atNs >= until) past = true;
            if (picture.atNs >= fromNs && picture.atNs < until) found.push_back(picture);
          }
          return past;
        },
        bound * test::kSanitizerSlowdown);
    return found;
  }

  static std::string numbers(const std::vector<CountedPicture>& pictures) {
    std::string text;
    for (size_t i = 0; i < pictures.size() && i < 30; ++i) {
      text += std::to_string(pictures[i].number) + "@" +
              std::to_string((pictures[i].atNs - pictures[0].atNs) / 1'000'000) + " ";
    }
    return text;
  }

  test::TestListener listener_;
  test::CountedPictureReader reader_{listener_};
};

TEST_P(ShortLoops, AHundredMillisecondLoopPlaysItsPicturesInTurnWithItsSound) {
  ASSERT_TRUE(loopedTimes(5));
  const size_t levelsFrom = engine->messageCount();

  const std::vector<CountedPicture> seen = picturesOver(steadyNsNow(), 3s);
  ASSERT_GE(seen.size(), 60u) << "a 60 fps surface over 3 s: " << numbers(seen);
  int passes = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].number, kFirst) << numbers(seen);
    EXPECT_LE(seen[i].number, kLast) << numbers(seen);
    if (i > 0 && seen[i].number < seen[i - 1].number) ++passes;
  }
  // Thirty passes in 3 s; the surface may miss a picture now and then.
  EXPECT_GE(passes, 25) << numbers(seen);
  EXPECT_LE(passes, 31) << numbers(seen);

  // The program's sound is the clip's tone all along.
  std::vector<double> peaks;
  const std::vector<Json> messages = engine->messages();
  for (size_t i = levelsFrom; i < messages.size(); ++i) {
    if (messages[i].value("event", "") != "audio.levels") continue;
    const Json& peak = messages[i]["data"]["program"]["peak"];
    if (peak.is_array() && !peak.empty()) peaks.push_back(peak[0].get<double>());
  }
  ASSERT_GE(peaks.size(), 20u);
  EXPECT_GT(*std::min_element(peaks.begin(), peaks.end()), -40.0) << "the loop fell silent";
}

TEST_P(ShortLoops, APauseHoldsTheLoopAndTurningItOffEndsItAfterThePass) {
  ASSERT_TRUE(loopedTimes(5));
  ok("input.setPlayback", {{"inputId", "f"}, {"paused", true}});
  // Nothing new comes while it is paused: whatever does repeats one picture.
  const std::vector<CountedPicture> held = picturesOver(steadyNsNow() + 200'000'000, 1s, 2s);
  for (const CountedPicture& picture : held) {
    EXPECT_EQ(picture.number, held.front().number) << "paused: " << numbers(held);
  }
  ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}});
  const std::vector<CountedPicture> again = picturesOver(steadyNsNow() + 100'000'000, 1s);
  int passes = 0;
  for (size_t i = 1; i < again.size(); ++i) passes += again[i].number < again[i - 1].number;
  EXPECT_GE(passes, 7) << "played again: " << numbers(again);

  const size_t mark = engine->messageCount();
  ok("input.setPlayback", {{"inputId", "f"}, {"loop", false}});
  const auto ended = report("f", [](const Json& d) { return d["ended"] == true; }, 5s, mark);
  ASSERT_TRUE(ended);
  EXPECT_NEAR((*ended)["positionMs"].get<double>(), 2000 + kPassMs, 40) << ended->dump();
  const std::vector<CountedPicture> after =
      picturesOver(steadyNsNow() + 200'000'000, 500ms, 3s);
  for (const CountedPicture& picture : after) {
    EXPECT_EQ(picture.number, kLast) << "it ends on the stretch's last picture: " << numbers(after);
  }
}

// A pause at any moment after a seek: while the passes the demuxer sought
// ahead still play out before the replay begins, the file's pipeline rests
// at a segment's end with nothing to preroll, and a pause made then never
// settled, nor did any play after it (the watchdog failed the file 10 s
// on). The pause is made at moments a frame apart over the first passes.
TEST_P(ShortLoops, APauseAtAnyMomentAfterASeekHoldsAndAPlayGoesOn) {
  ASSERT_TRUE(loopedTimes(2));
  for (int delayMs = 0; delayMs <= 400; delayMs += 33) {
    SCOPED_TRACE("paused " + std::to_string(delayMs) + " ms after the seek");
    ok("input.setPlayback", {{"inputId", "f"}, {"positionMs", 2000}});
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ok("input.setPlayback", {{"inputId", "f"}, {"paused", true}});
    std::this_thread::sleep_for(100ms);
    const int64_t played = steadyNsNow();
    ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}});
    // Two passes begun after the play: it goes on.
    const bool goesOn = test::eventually(
        [&] {
          int unreadable = 0;
          int passes = 0;
          int previous = -1;
          for (const CountedPicture& picture : reader_.read(unreadable)) {
            if (picture.atNs < played) continue;
            if (previous >= 0 && picture.number < previous) ++passes;
            previous = picture.number;
          }
          return passes >= 2;
        },
        5s * test::kSanitizerSlowdown);
    ASSERT_TRUE(goesOn) << "no pass after the play";
  }
}

// A look set while the loop plays from memory applies to the kept pictures
// as they cross the chain: nothing of the file is sought or decoded anew,
// and the loop keeps its pace. Once a new look made a pass decoded anew take
// over from the replay; played as soon as it was decoded, it came 5-25 ms
// early, and every picture after it: a cut to the loop or a box showed one
// picture twice or skipped one. Each picture after the look, plain or
// turned, must come in its turn, and their times within 4 ms of the loop's
// pace (the median), in every container.
TEST_P(ShortLoops, ANewLookKeepsTheLoopsPace) {
  // Kept and replayed by now: the first passes are decoded.
  ASSERT_TRUE(loopedTimes(10));
  const int64_t before = steadyNsNow();
  std::this_thread::sleep_for(500ms);
  const int64_t turned = steadyNsNow();
  ok("input.setLook", {{"inputId", "f"}, {"rotation", 180}});
  const std::vector<CountedPicture> seen =
      picturesOver(before, 1500ms + std::chrono::milliseconds((turned - before) / 1'000'000));

  constexpr double kFrameNs = kPassMs * 1e6 / (kLast - kFirst + 1);
  std::vector<std::pair<int64_t, int>> shown;  // time, number (plain or turned)
  bool sawTurned = false;
  for (const CountedPicture& picture : seen) {
    int number = picture.number;
    for (int n = kFirst; n <= kLast; ++n) {
      if (picture.number == turnedReading(n)) {
        number = n;
        sawTurned = sawTurned || picture.atNs > turned;
      }
    }
    ASSERT_TRUE(number >= kFirst && number <= kLast) << "neither look: " << numbers(seen);
    shown.emplace_back(picture.atNs, number);
  }
  ASSERT_TRUE(sawTurned) << "the look never came: " << numbers(seen);
  const auto first = std::find_if(shown.begin(), shown.end(),
                                  [](const auto& picture) { return picture.second == kFirst; });
  ASSERT_NE(first, shown.end());
  // The loop's pace before the look: its pictures' times off a grid from the
  // first one shown.
  std::vector<double> offsets;
  for (auto it = first; it != shown.end() && it->first < turned; ++it) {
    const double since = static_cast<double>(it->first - first->first);
    offsets.push_back(since - std::round(since / kFrameNs) * kFrameNs);
  }
  ASSERT_GE(offsets.size(), 6u);
  std::sort(offsets.begin(), offsets.end());
  const double phase = offsets[offsets.size() / 2];
  // After the look, every picture in its turn, and their times on the pace:
  // one picture may be a few milliseconds late when the machine is busy.
  std::vector<double> after;
  for (auto it = first; it != shown.end(); ++it) {
    if (it->first <= turned) continue;
    const double since = static_cast<double>(it->first - first->first) - phase;
    const auto index = static_cast<int64_t>(std::llround(since / kFrameNs));
    const int due = kFirst + static_cast<int>(index % (kLast - kFirst + 1));
    EXPECT_EQ(it->second, due) << "at " << static_cast<double>(it->first - turned) / 1e6
                               << " ms after the look: " << numbers(seen);
    after.push_back((since - static_cast<double>(index) * kFrameNs) / 1e6);
  }
  ASSERT_GE(after.size(), 6u) << numbers(seen);
  std::sort(after.begin(), after.end());
  const double offMs = after[after.size() / 2];
  EXPECT_LE(std::abs(offMs), 4.0 * test::kSanitizerSlowdown)
      << "after the look the pictures came " << offMs << " ms off the loop's pace: "
      << numbers(seen);
}

INSTANTIATE_TEST_SUITE_P(Containers, ShortLoops, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

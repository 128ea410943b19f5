// An operator's controls on a short loop through the real binary, in each
// container: the toned counted clip looping between 2000 and 2100 ms
// (pictures 60 to 62), its sound in the program mix, read from its own frame
// surface, Program's surface and an audio feed. A short loop plays from
// memory; under every control it behaves as the same file decoded pass by
// pass (taken onto Program and back, see LoopSwitches_test.cpp):
// - its loop turned off and on again 0, 20 and 60 ms apart: it keeps looping;
// - paused, then turned: it shows the paused picture turned, and plays on in
//   order once played;
// - sought, or started at a time, to each picture of the stretch and between
//   them: every picture of the stretch comes back, in order;
// - a burst of looks on a paused or ended loop ends on the last one asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/TimedActions.h"
#include "engine/LoopEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/LeanRegistry.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::steadyNsNow;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int kFirst = 60;
constexpr int kLast = 62;

// The picture after `number` in the stretch.
int nextInStretch(int number) { return number == kLast ? kFirst : number + 1; }

// The counted picture a report says the file stands on: the one at its
// position (whole milliseconds, or half a millisecond before it while a
// redraw's seek lands), or, once it ended, the one that ends there.
int pictureOf(const Json& report) {
  if (!report["positionMs"].is_number()) return -1;
  const auto at = static_cast<int>(
      std::lround(report["positionMs"].get<double>() * test::kCountedFps / 1000));
  return report["ended"] == true ? at - 1 : at;
}

// Whether `seen` holds `passes` whole passes of the stretch, each of its
// pictures in turn, from `from` on.
bool wholePasses(const std::vector<CountedPicture>& seen, size_t from, int passes,
                 int (*reading)(int) = nullptr) {
  int found = 0;
  int expected = kFirst;
  for (size_t i = from; i < seen.size(); ++i) {
    const int number = seen[i].number;
    const int wanted = reading ? reading(expected) : expected;
    if (number != wanted) {
      expected = kFirst;
      if (number != (reading ? reading(kFirst) : kFirst)) continue;
    }
    if (expected == kLast) ++found;
    expected = nextInStretch(expected);
  }
  return found >= passes;
}

class LoopControls : public test::LoopEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    LoopEngine::SetUp();
    if (HasFatalFailure()) return;
    addLoop("f", test::tonedCountedClip(GetParam()), 2000, 2100);
    watchInput("f");
    ASSERT_TRUE(reaches("f", "live"));
    ok("production.setProgram", {{"inputId", "f"}});
    ASSERT_TRUE(passes(5, kFirst));
  }

  Json playback(const Json& params) {
    Json all = params;
    all["inputId"] = "f";
    return ok("input.setPlayback", all);
  }

  // The input's pictures from `from` on, once `count` came.
  std::vector<CountedPicture> picturesFrom(size_t from, size_t count) {
    EXPECT_TRUE(test::eventually([&] { return inputPictures().size() >= from + count; },
                                 10s * test::kSanitizerSlowdown))
        << "only " << inputPictures().size() - from << " pictures came";
    const std::vector<CountedPicture> all = inputPictures();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

TEST_P(LoopControls, TheLoopTurnedOffAndOnAgainKeepsLooping) {
  for (const int apartMs : {0, 20, 60}) {
    SCOPED_TRACE("turned on " + std::to_string(apartMs) + " ms after it was turned off");
    const size_t from = inputPictures().size();
    const std::string off = engine->request("input.setPlayback", {{"inputId", "f"}, {"loop", false}});
    if (apartMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(apartMs));
    const std::string on = engine->request("input.setPlayback", {{"inputId", "f"}, {"loop", true}});
    ASSERT_TRUE(engine->waitForResponse(off));
    ASSERT_TRUE(engine->waitForResponse(on));
    ASSERT_TRUE(test::eventually([&] { return wholePasses(inputPictures(), from, 8); },
                                 10s * test::kSanitizerSlowdown))
        << "it stopped looping: " << numbers(inputPictures(), from);
    const Json state = entry("f")["playback"];
    EXPECT_EQ(state["ended"], false) << state.dump();
    EXPECT_EQ(state["loop"], true) << state.dump();
  }
}

// The paused picture is read off Program: the frame surface of the input
// may pass over a picture that comes right after the one before.
TEST_P(LoopControls, APausedLoopTurnedShowsItsPictureTurnedAndPlaysOnInOrder) {
  watchProgram();
  ASSERT_TRUE(test::eventually([&] { return programPictures().size() > 3; }, 10s));
  playback({{"paused", true}});
  // Paused: one picture stays.
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::vector<CountedPicture> seen = programPictures();
        return seen.size() > 10 && seen.back().number == seen[seen.size() - 10].number;
      },
      10s));
  const int paused = programPictures().back().number;
  const size_t from = programPictures().size();
  ok("input.setLook", {{"inputId", "f"}, {"rotation", 180}});
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::vector<CountedPicture> seen = programPictures();
        return seen.size() > from + 10 && seen.back().number == test::turnedReading(paused) &&
               seen[seen.size() - 10].number == test::turnedReading(paused);
      },
      10s * test::kSanitizerSlowdown))
      << "the paused picture " << paused << " never stood turned: "
      << numbers(programPictures(), from);
  // Nothing else showed meanwhile: the picture plain, or turned.
  const std::vector<CountedPicture> program = programPictures();
  for (size_t i = from; i < program.size(); ++i) {
    EXPECT_TRUE(program[i].number == paused || program[i].number == test::turnedReading(paused))
        << "paused on " << paused << ": " << numbers(program, from);
  }
  const size_t played = inputPictures().size();
  playback({{"paused", false}});
  const std::vector<CountedPicture> after = picturesFrom(played, 8);
  int expected = nextInStretch(paused);
  for (size_t i = 0; i < after.size() && i < 8; ++i) {
    // The paused picture may be handed over once more as it plays.
    if (i == 0 && after[i].number == test::turnedReading(paused)) continue;
    EXPECT_EQ(after[i].number, test::turnedReading(expected))
        << "after the play from " << paused << ": " << numbers(after);
    expected = nextInStretch(expected);
  }
}

TEST_P(LoopControls, EveryPictureComesBackAfterASeekOrATimedStartInsideTheStretch) {
  for (const int positionMs : {2000, 2033, 2040, 2067, 2070}) {
    for (const bool timed : {false, true}) {
      SCOPED_TRACE(std::string(timed ? "started at a time at " : "sought to ") +
                   std::to_string(positionMs) + " ms");
      const size_t from = inputPictures().size();
      Json params = {{"positionMs", positionMs}};
      if (timed) params["startAtMs"] = epochMsNow() + 300;
      playback(params);
      ASSERT_TRUE(test::eventually([&] { return wholePasses(inputPictures(), from, 4); },
                                   10s * test::kSanitizerSlowdown))
          << "the stretch never came back whole: " << numbers(inputPictures(), from);
    }
  }
}

TEST_P(LoopControls, ABurstOfLooksOnAStandingLoopEndsOnTheLastOne) {
  watchProgram();
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "paused");
    const size_t mark = engine->messageCount();
    if (ended) {
      playback({{"paused", false}, {"positionMs", 2000}});
      playback({{"loop", false}});
      ASSERT_TRUE(report("f", [](const Json& d) { return d["ended"] == true; }, 15s, mark));
    } else {
      playback({{"paused", true}});
    }
    // Program stands still. At its end, on the stretch's last picture: the
    // engine reports where it reached.
    const int last =
        ended ? pictureOf(report("f", [](const Json& d) { return d["ended"] == true; }, 15s, mark)
                              .value_or(Json::object()))
              : -1;
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::vector<CountedPicture> seen = programPictures();
          return seen.size() > 3 && seen.back().number == seen[seen.size() - 3].number &&
                 (!ended || seen.back().number == last);
        },
        10s))
        << "Program never stood on the last picture (" << last
        << "): " << numbers(programPictures(), programPictures().size() - 10);
    const int shown = programPictures().back().number;
    const Json plain = Json::object();
    const Json mirrored = {{"flipH", true}};
    const Json turned = {{"rotation", 180}};
    const Json grey = {{"color", {{"saturation", 0}}}};
    // Ten changes 10 ms apart; the last turns and mirrors it: upside down.
    const std::vector<std::pair<const char*, Json>> burst = {
        {"input.setLook", mirrored}, {"input.setProcessing", grey}, {"input.setLook", turned},
        {"input.setLook", plain},    {"input.setProcessing", {}},  {"input.setLook", mirrored},
        {"input.setLook", turned},   {"input.setProcessing", grey}, {"input.setLook", plain},
        {"input.setLook", {{"rotation", 180}, {"flipH", true}}}};
    std::vector<std::string> ids;
    for (const auto& [command, params] : burst) {
      Json all = params.is_null() ? Json::object() : params;
      all["inputId"] = "f";
      ids.push_back(engine->request(command, all));
      std::this_thread::sleep_for(10ms);
    }
    for (const std::string& id : ids) ASSERT_TRUE(engine->waitForResponse(id));
    // Where the engine stands: at its end, where it reached; paused, by its
    // latest report (sent when it changes): its sink prerolls the picture
    // queued after the one Program showed, which on a loaded machine comes
    // after Program stood on that one a while, so either.
    int standing = -1;
    int wanted = -1;
    EXPECT_TRUE(test::eventually(
        [&] {
          const std::vector<Json> all = reports("f");
          standing = ended ? last : all.empty() ? -1 : pictureOf(all.back());
          wanted = test::upsideDownReading(standing);
          const std::vector<CountedPicture> seen = programPictures();
          return !seen.empty() && seen.back().number == wanted;
        },
        10s * test::kSanitizerSlowdown))
        << "the last look, upside down (" << wanted << "), never stood: "
        << numbers(programPictures(), programPictures().size() - 10);
    if (!ended) {
      EXPECT_TRUE(standing == shown || standing == nextInStretch(shown))
          << "paused on " << standing << " after Program showed " << shown;
    }
    // And it stays so.
    const size_t stood = programPictures().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(programPictures().back().number, wanted)
        << "after it stood: " << numbers(programPictures(), stood > 5 ? stood - 5 : 0);
    ok("input.setLook", {{"inputId", "f"}});
    ok("input.setProcessing", {{"inputId", "f"}});
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopControls, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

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
#include "engine/CountedPictures.h"
#include "engine/FileEngine.h"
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

constexpr double kFrameMs = 1000.0 / test::kCountedFps;
constexpr int64_t kFrameNs = 1'000'000'000 / test::kCountedFps;
constexpr int64_t kCueMs = 2000;
constexpr int kCueFrame = 60;
// How far past the cued picture the first one received may lie, and how far
// from its time the cued picture may move. The frame surface, asked for with
// the file, encodes its first picture slowly and keeps only the newest one
// waiting meanwhile: where the file's pictures run from the start, as after
// a seek, it may drop the first two on a busy machine, and up to fifteen
// (half a second) where the machine is busy beyond its cores and the file
// takes 3 s to open. A sanitized engine decodes so slowly that a file starts
// late and catches up in a burst, of which its surface sends only what it
// can encode. Nothing before the cue may be shown in any case, and the run
// still tells the cue's picture from the file's start and from an earlier
// cue's 120; the position test judges where a seek lands, with a surface
// that runs already.
constexpr int kWarmSlack = test::kSanitizerSlowdown == 1 ? 1 : 8;
constexpr int kColdSlack = 20;
constexpr int64_t kTimeSlackNs = 2 * kFrameNs * test::kSanitizerSlowdown;

class CuedFile : public FileEngine {
 protected:
  // Adds the counted clip in `container` as "f" with `settings`, its frame
  // surface and the playback requests `cues`, written in that order before
  // any answer is read; returns when the last cue was sent.
  int64_t addCued(const std::string& container, Json settings, std::vector<Json> cues) {
    settings["inputId"] = "f";
    settings["path"] = test::countedClip(container);
    const Json surface = {{"surfaceId", "counted"}, {"source", "input"}, {"sourceId", "f"},
                          {"port", listener_.port()}, {"token", "tok"},
                          {"width", test::kCountedWidth}, {"height", test::kCountedHeight},
                          {"fps", 60}, {"quality", 90}};
    std::vector<std::string> ids;
    ids.push_back(engine->request("input.addFile", settings));
    ids.push_back(engine->request("surface.frames", surface));
    int64_t sent = 0;
    for (Json& cue : cues) {
      cue["inputId"] = "f";
      sent = steadyNsNow();
      ids.push_back(engine->request("input.setPlayback", cue));
    }
    lastCueId_ = ids.back();
    for (const std::string& id : ids) {
      const auto answer = engine->waitForResponse(id, 30s);
      EXPECT_TRUE(answer && (*answer)["success"] == true) << (answer ? answer->dump() : id);
    }
    return sent;
  }

  // "input.setPlayback" of "f" with `params`, answered; when it was sent.
  int64_t control(Json params) {
    params["inputId"] = "f";
    const int64_t sent = steadyNsNow();
    ok("input.setPlayback", params);
    return sent;
  }

  std::vector<CountedPicture> pictures() const {
    int unreadable = 0;
    std::vector<CountedPicture> found = test::countedPicturesOf(listener_, unreadable);
    EXPECT_EQ(unreadable, 0) << "every picture tells its number";
    return found;
  }

  // The pictures handed over after `fromNs`, once there are `count` of them.
  std::vector<CountedPicture> picturesAfter(int64_t fromNs, size_t count) const {
    std::vector<CountedPicture> after;
    test::eventually(
        [&] {
          after.clear();
          for (const CountedPicture& picture : pictures()) {
            if (picture.atNs > fromNs) after.push_back(picture);
          }
          return after.size() >= count;
        },
        // A sanitized engine's timed start is cued as many times further ahead.
        20s * test::kSanitizerSlowdown);
    EXPECT_GE(after.size(), count) << "pictures after the request";
    return after;
  }

  // Every position "f" reported from the report the last cue made (just
  // before its answer) on: the first is the cue's, and none lies before it.
  void expectReportsFromTheCue() const {
    std::vector<int64_t> positions;
    const std::vector<Json> messages = engine->messages();
    auto isReport = [](const Json& message) {
      return message.value("event", "") == "input.playback" && message["data"]["inputId"] == "f";
    };
    size_t from = 0;
    while (from < messages.size() && messages[from].value("id", "") != lastCueId_) ++from;
    ASSERT_LT(from, messages.size()) << "the last cue's answer";
    while (from > 0 && !isReport(messages[from])) --from;
    for (size_t i = from; i < messages.size(); ++i) {
      const Json& message = messages[i];
      if (!isReport(message)) continue;
      const Json& position = message["data"]["positionMs"];
      if (position.is_number()) positions.push_back(position.get<int64_t>());
    }
    ASSERT_FALSE(positions.empty()) << "the input reports where it stands";
    std::string all;
    for (const int64_t position : positions) all += std::to_string(position) + " ";
    EXPECT_NEAR(static_cast<double>(positions.front()), kCueMs, kFrameMs)
        << "the first report; all: " << all;
    EXPECT_GE(static_cast<double>(*std::min_element(positions.begin(), positions.end())),
              kCueMs - kFrameMs)
        << "every report after the cue: " << all;
  }

  // The first of `after` is the cued picture, up to `slack` past it, and
  // none after it goes back before it.
  static void expectRunFromTheCue(const std::vector<CountedPicture>& after, const char* what,
                                  int slack) {
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front().number, kCueFrame - 1)
        << "the first picture " << what << "; the first ten: " << numbers(after, 10);
    EXPECT_LE(after.front().number, kCueFrame + slack)
        << "the first picture " << what << "; the first ten: " << numbers(after, 10);
    const auto early = std::count_if(after.begin(), after.end(), [](const CountedPicture& p) {
      return p.number < kCueFrame - 1;
    });
    EXPECT_EQ(early, 0) << "pictures before the cue's " << what << " of " << after.size() << ": "
                        << numbers(after, 10);
  }

  // "number@ms" of the first `most` pictures, each at its time from the
  // first's.
  static std::string numbers(const std::vector<CountedPicture>& pictures, size_t most) {
    std::string text;
    for (size_t i = 0; i < pictures.size() && i < most; ++i) {
      text += std::to_string(pictures[i].number) + "@" +
              std::to_string((pictures[i].atNs - pictures[0].atNs) / 1'000'000) + " ";
    }
    return text;
  }

  test::TestListener listener_;
  std::string lastCueId_;
};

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
    const std::string plugin = std::string(TOLVAN_TEST_BINARY_DIR) + "/heldstart/plugin";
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

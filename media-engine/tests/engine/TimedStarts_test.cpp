// A timed start that another control supersedes, through the real binary,
// on the counted clip playing live, in each container: paused 10 ms or
// 300 ms after it was asked, 1 s or 3 s ahead, the file shows the cued
// picture while it waits and while it is paused, and a play after the cued
// time plays on at once from it (the next picture within three frames of
// the play's answer). A seek and a second timed start made during the wait
// land as asked, with no trace of the first wait: the sought picture stays
// (the pause a superseded start leaves), and the second start plays from its
// own picture at its own time, never from the first's. The pipeline, paused
// before the time, once counted its running time from that time on, so a
// play waited out the rest of the first lead.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/CuedFile.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::kCueFrame;
using test::kCueMs;
using test::kFrameNs;
using test::steadyNsNow;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// The next picture after a play comes within three frames of its answer.
constexpr int64_t kPlayedWithinNs = 3 * kFrameNs * test::kSanitizerSlowdown;

struct PauseRow {
  const char* container;
  int leadMs;
  int pauseAfterMs;
};

void PrintTo(const PauseRow& row, std::ostream* out) {
  *out << row.container << "_" << row.leadMs << "msAhead_pausedAfter" << row.pauseAfterMs << "ms";
}

// Program is read rather than the input's own frames: a surface passes on at
// most one picture every 1/60 s, and a cued picture decoded a few
// milliseconds after the last one the file handed over would be lost to it.
// Program, the counted picture's size, draws whatever came last at each of
// its frames.
class TimedStarts : public test::CuedFile {
 protected:
  // The counted clip in `container`, playing live on Program with its
  // surface.
  void playLive(const std::string& container) {
    surfaceSource_ = "program";
    ok("production.configure",
       {{"width", test::kCountedWidth}, {"height", test::kCountedHeight}, {"fps", 30}});
    addCued(container, {{"paused", false}}, {});
    ok("production.setProgram", {{"inputId", "f"}});
    ASSERT_TRUE(reaches("f", "live"));
    ASSERT_GE(picturesAfter(steadyNsNow(), 5).size(), 5u) << "it plays";
  }

  // Every picture handed over in (fromNs, toNs].
  std::vector<CountedPicture> between(int64_t fromNs, int64_t toNs) const {
    std::vector<CountedPicture> found;
    for (const CountedPicture& picture : pictures()) {
      if (picture.atNs > fromNs && picture.atNs <= toNs) found.push_back(picture);
    }
    return found;
  }

  // The pictures from `askedNs` on until `untilNs`, from the first showing
  // `number`: that one comes, decoded after the request's seek, and every
  // later one shows it too; before it, only what stood before the request
  // (the picture being decoded shows once it is), or `decoding`, a picture
  // an earlier request was decoding as this one was sent.
  void expectShownFrom(int64_t askedNs, int number, int64_t untilNs,
                       int decoding = -1) const {
    const std::vector<CountedPicture> shown = between(askedNs, untilNs);
    const auto first = std::find_if(shown.begin(), shown.end(), [number](const CountedPicture& p) {
      return p.number == number;
    });
    ASSERT_TRUE(first != shown.end()) << "picture " << number << " never came: " << numbers(shown, 12);
    for (auto it = first; it != shown.end(); ++it) {
      EXPECT_EQ(it->number, number) << numbers(shown, 12);
    }
    for (auto it = shown.begin(); it != first; ++it) {
      if (it->number == decoding) continue;
      EXPECT_LE(it->number, shown.front().number + 1) << "it played on: " << numbers(shown, 12);
    }
  }

  // Waits on the wall clock until `atMs` has passed.
  static void until(double atMs) {
    while (epochMsNow() < atMs) std::this_thread::sleep_for(10ms);
  }

  // Plays and expects the picture after `shown` within three frames.
  void expectPlaysOnFrom(int shown) {
    const int64_t asked = steadyNsNow();
    control({{"paused", false}});
    const int64_t answered = steadyNsNow();
    const std::vector<CountedPicture> after = picturesAfter(asked, 3);
    ASSERT_FALSE(after.empty());
    const auto next = std::find_if(after.begin(), after.end(), [shown](const CountedPicture& p) {
      return p.number > shown;
    });
    ASSERT_TRUE(next != after.end())
        << "no picture after " << shown << " among the three frames after the play: "
        << numbers(after, 10);
    EXPECT_LE(next->number, shown + 2) << "it plays on from where it stood: " << numbers(after, 10);
    EXPECT_LE(next->atNs - answered, kPlayedWithinNs)
        << "the next picture came " << (next->atNs - answered) / 1'000'000
        << " ms after the play's answer: " << numbers(after, 10);
  }
};

class PausedTimedStarts : public TimedStarts, public ::testing::WithParamInterface<PauseRow> {};

TEST_P(PausedTimedStarts, APauseEndsTheWaitAndAPlayPlaysOnAtOnce) {
  const PauseRow& row = GetParam();
  playLive(row.container);
  const double atMs = epochMsNow() + row.leadMs;
  const int64_t asked = control({{"positionMs", kCueMs}, {"paused", false}, {"startAtMs", atMs}});
  std::this_thread::sleep_for(std::chrono::milliseconds(row.pauseAfterMs));
  control({{"paused", true}});
  until(atMs + 500);
  // Waiting, then paused past its time: the cued picture.
  expectShownFrom(asked, kCueFrame, steadyNsNow());
  expectPlaysOnFrom(kCueFrame);
}

std::vector<PauseRow> pauseRows() {
  std::vector<PauseRow> rows;
  for (const char* container : {"mp4", "mkv", "webm", "ts"}) {
    for (const int lead : {1000, 3000}) {
      for (const int after : {10, 300}) rows.push_back({container, lead, after});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, PausedTimedStarts, ::testing::ValuesIn(pauseRows()),
                         [](const ::testing::TestParamInfo<PauseRow>& info) {
                           return ::testing::PrintToString(info.param);
                         });

class SupersededTimedStarts : public TimedStarts,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(SupersededTimedStarts, ASeekDuringTheWaitLandsAndStays) {
  playLive(GetParam());
  const double atMs = epochMsNow() + 1000;
  control({{"positionMs", kCueMs}, {"paused", false}, {"startAtMs", atMs}});
  std::this_thread::sleep_for(10ms);
  const int64_t asked = control({{"positionMs", 3000}});
  until(atMs + 1000);
  // The sought picture, past the first start's time too. The cued picture,
  // decoded 10 ms before the seek was sent, may reach Program after it.
  expectShownFrom(asked, 90, steadyNsNow(), kCueFrame);
  expectPlaysOnFrom(90);
}

TEST_P(SupersededTimedStarts, ASecondTimedStartLandsAtItsOwnTime) {
  playLive(GetParam());
  const double firstAtMs = epochMsNow() + 3000;
  control({{"positionMs", kCueMs}, {"paused", false}, {"startAtMs", firstAtMs}});
  std::this_thread::sleep_for(10ms);
  const double atMs = epochMsNow() + 1000;
  const int64_t atNs = steadyNsNow() + 1'000'000'000;
  const int64_t asked =
      control({{"positionMs", 3000}, {"paused", false}, {"startAtMs", atMs}});
  until(firstAtMs + 1000);
  const std::vector<CountedPicture> shown = between(asked, steadyNsNow());
  const auto moving = std::find_if(shown.begin(), shown.end(), [](const CountedPicture& p) {
    return p.number > 90;
  });
  ASSERT_NE(moving, shown.end()) << numbers(shown, 12);
  // Waiting, the second start's picture; the first's, decoded 10 ms before
  // it was asked and shown a frame after the picture before it, may come
  // first, as for a seek.
  expectShownFrom(asked, 90, moving->atNs - 1, kCueFrame);
  const int64_t dueNs = atNs + (moving->number - 90) * kFrameNs;
  EXPECT_LE(std::abs(moving->atNs - dueNs), test::kTimeSlackNs)
      << "picture " << moving->number << " came " << (moving->atNs - dueNs) / 1'000'000
      << " ms from its time: " << numbers(shown, 12);
  for (auto it = moving + 1; it != shown.end(); ++it) {
    EXPECT_GE(it->number, (it - 1)->number) << "it plays on, never back to the first's picture: "
                                            << numbers(shown, 40);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, SupersededTimedStarts,
                         ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

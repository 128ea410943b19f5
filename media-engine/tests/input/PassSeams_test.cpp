// A loop's seams on the file's input pipeline in this process, unpaced
// (FileRig.h), in each container the engine plays (H.264 and AAC in MP4,
// Matroska and MPEG-TS, VP8 and Opus in WebM): the toned counted clip
// looped between two pictures' starts, a 2 s stretch for 20 passes and a
// 100 ms one (kept and replayed) for 50. Every pass plays each picture of
// the stretch once, in turn, and begins as long after the one before as the
// stretch lasts; its sound runs on sample after sample across every seam,
// never falls silent for more than 2 ms nor steps between two samples by
// more than the file's own sound does, and the high pitch under every
// thirtieth picture comes once a pass, a stretch apart to the sample. And a
// clip played again after its end shows its in point's picture first.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/CountedTone.h"
#include "support/FileRig.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"
#include "support/SoundChecks.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileRig;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kFrameNs = 1'000'000'000 / 30;
constexpr int64_t kSampleNs = 1'000'000'000 / test::kToneRate;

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

// The numbers and running times of `pictures` from `from` on, readably.
std::string numbers(const std::vector<FileRig::Picture>& pictures, size_t from, size_t most = 12) {
  std::ostringstream out;
  for (size_t i = from; i < pictures.size() && i < from + most; ++i) {
    out << pictures[i].number << "@" << (pictures[i].runningNs - pictures[from].runningNs) / kMs
        << " ";
  }
  return out.str();
}

class PassSeams : public ::testing::TestWithParam<Row> {};

TEST_P(PassSeams, EveryPassPlaysTheStretchOnceInTurnAndItsSoundUnbroken) {
  const Row row = GetParam();
  const std::string clip = test::tonedCountedClip(row.container);
  const int first = pictureAt(row.inMs);
  const int last = pictureAt(row.outMs) - 1;
  FileRig rig({clip, row.inMs, row.outMs, true});
  auto passes = [&] {
    int starts = 0;
    const std::vector<FileRig::Picture> seen = rig.pictures();
    for (size_t i = 1; i < seen.size(); ++i) {
      starts += seen[i].number == first && seen[i - 1].number != first;
    }
    return starts;
  };
  ASSERT_TRUE(rig.until([&] { return passes() >= row.passes + 1; }, 60s * test::kSanitizerSlowdown))
      << "only " << passes() << " passes: " << rig.playback().dump();
  // The sound is taken on a thread of its own, and may still be behind.
  const int64_t picturesNs = rig.pictures().back().runningNs;
  ASSERT_TRUE(rig.until(
      [&] {
        const std::vector<FileRig::Sound> sounds = rig.sounds();
        return !sounds.empty() && sounds.back().runningNs >= picturesNs;
      },
      60s * test::kSanitizerSlowdown))
      << "the sound never reached the pictures' time";
  const std::vector<FileRig::Picture> seen = rig.pictures();

  // Each pass: the stretch's pictures, each once, in turn, beginning as
  // long after the pass before as the stretch lasts.
  std::ostringstream faults;
  int faultCount = 0;
  int expected = first;
  int passCount = 0;
  int64_t passStartNs = -1;
  for (size_t at = 0; at < seen.size() && passCount < row.passes; ++at) {
    if (seen[at].number != expected && faultCount++ < 8) {
      faults << " " << seen[at].number << " where " << expected << " was due ("
             << numbers(seen, at >= 3 ? at - 3 : 0, 8) << ")";
    }
    if (seen[at].number == first) {
      if (passStartNs >= 0) {
        const int64_t lengthNs = seen[at].runningNs - passStartNs;
        if (std::llabs(lengthNs - (row.outMs - row.inMs) * kMs) > kMs && faultCount++ < 8) {
          faults << " a pass of " << lengthNs / 1000 << " us";
        }
        ++passCount;
      }
      passStartNs = seen[at].runningNs;
    }
    expected = seen[at].number == last ? first : seen[at].number + 1;
  }
  EXPECT_EQ(faultCount, 0) << "pictures:" << faults.str();
  EXPECT_GE(passCount, row.passes) << numbers(seen, 0, 40);

  // The sound: each buffer where the one before ended, in running time.
  const std::vector<FileRig::Sound> sounds = rig.sounds();
  int gaps = 0;
  std::ostringstream gapFaults;
  for (size_t i = 1; i < sounds.size(); ++i) {
    const int64_t expectedNs = sounds[i - 1].runningNs +
                               static_cast<int64_t>(sounds[i - 1].count) * 1'000'000'000 /
                                   test::kToneRate;
    const int64_t apart = sounds[i].runningNs - expectedNs;
    if (std::llabs(apart) > kSampleNs && gaps++ < 8) {
      gapFaults << " " << apart / 1000 << " us at buffer " << i;
    }
  }
  EXPECT_EQ(gaps, 0) << "the sound's buffers not end to end:" << gapFaults.str();
  // Unbroken, as the file's own sound.
  const std::vector<int16_t> heard = rig.samples16();
  const auto quiet = test::silences(heard, 0, heard.size(), test::kToneRate * 2 / 1000);
  EXPECT_TRUE(quiet.empty()) << test::describe(quiet, "silences over 2 ms");
  const double largest = test::largestStep(test::decodedSound(clip)) * 1.5 + 0.02;
  const auto found = test::jumps(heard, 0, heard.size(), largest);
  EXPECT_TRUE(found.empty()) << test::describe(found, "jumps over " + std::to_string(largest));
  // Each pass's marks a stretch apart, to the sample.
  int marksPerPass = 0;
  for (int n = first; n <= last; ++n) marksPerPass += n % 30 == 0;
  std::vector<int64_t> marks = test::highPitchEdges(heard);
  // The first pass, from the app's seek into the sound, begins with the
  // codec's first whole frame at the in point (up to 26 ms past it): when
  // that falls inside a mark, the sound's start is an edge of no mark.
  if (!marks.empty() && marks.front() < 30 * test::kToneRate / 1000) marks.erase(marks.begin());
  const int64_t passSamples = (row.outMs - row.inMs) * test::kToneRate / 1000;
  ASSERT_GE(marks.size(), static_cast<size_t>(marksPerPass * (row.passes - 2)));
  for (size_t i = 0; i + marksPerPass < marks.size(); ++i) {
    const int64_t length = marks[i + marksPerPass] - marks[i];
    EXPECT_LE(std::llabs(length - passSamples), 2)
        << "a pass of " << length << " samples in the sound, from sample " << marks[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Stretches, PassSeams,
                         ::testing::Values(Row{"mp4", 2000, 4000, 20}, Row{"mkv", 2000, 4000, 20},
                                           Row{"webm", 2000, 4000, 20}, Row{"ts", 2000, 4000, 20},
                                           Row{"mp4", 2000, 2100, 50}, Row{"mkv", 2000, 2100, 50},
                                           Row{"webm", 2000, 2100, 50}, Row{"ts", 2000, 2100, 50}),
                         rowName);

class PassAfterEnd : public ::testing::TestWithParam<const char*> {};

// Played to its out point, then played again, three times: the in point's
// picture comes first, then the rest in turn. It once skipped the first
// picture or two.
TEST_P(PassAfterEnd, AClipPlayedAgainAfterItsEndShowsItsInPointFirst) {
  FileRig rig({test::tonedCountedClip(GetParam()), 2000, 2500});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("played again " + std::to_string(round) + " times");
    ASSERT_TRUE(rig.until([&] { return rig.ends() > round; }, 20s * test::kSanitizerSlowdown));
    const size_t from = rig.pictureCount();
    rig.input().setPaused(false);
    ASSERT_TRUE(rig.until([&] { return rig.ends() > round + 1; }, 20s * test::kSanitizerSlowdown));
    const std::vector<FileRig::Picture> seen = rig.pictures();
    ASSERT_GT(seen.size(), from + 14) << numbers(seen, from);
    for (size_t i = from; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].number, 60 + static_cast<int>(i - from)) << numbers(seen, from);
    }
    EXPECT_EQ(seen.back().number, 74) << numbers(seen, from);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, PassAfterEnd, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

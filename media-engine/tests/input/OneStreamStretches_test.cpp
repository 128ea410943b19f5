// A looping stretch where a file has pictures and no sound, on the file's
// input pipeline in this process, unpaced (FileRig.h): a camera clip whose
// sound ends before its pictures (at 4.5 s of 6) looping 5000-5150 ms (its
// pictures kept and replayed) or 5000-5400 ms (decoded pass after pass),
// and a clip whose sound starts 0.5 s after its pictures looping 100-250 or
// 100-450 ms. The pictures play each pass in turn; the sound, with nothing
// in the stretch, costs nothing: replayed pictures never have it sought
// again, decoded ones have it sought once a pass with them. Its loop turned
// off, the file ends with the pass the join says is the last, and no pass
// comes after it. The sound once had every pass sought at once with
// nothing to pace it, spinning more than a core, its passes racing ahead of
// the pictures' so far that a loop turned off never ended.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input/FileContext.h"
#include "input/PassJoin.h"
#include "support/FileRig.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileRig;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kMs = 1'000'000;

struct Row {
  const char* name;
  std::function<std::string()> clip;
  int64_t inMs;
  int64_t outMs;
  int firstPicture;  // the picture the in point shows
  int lastPicture;   // the last that begins before the out point
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

GstPadProbeReturn countSegments(GstPad*, GstPadProbeInfo* info, gpointer count) {
  if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT) {
    ++*static_cast<std::atomic<int>*>(count);
  }
  return GST_PAD_PROBE_OK;
}

class OneStreamStretches : public ::testing::TestWithParam<Row> {};

TEST_P(OneStreamStretches, TheSoundStandsAndTheLoopEndsWithThePassUnderWay) {
  const Row row = GetParam();
  FileRig rig({row.clip(), row.inMs, row.outMs, true});
  ASSERT_TRUE(rig.until([&] { return rig.playback()["hasAudio"] == true; }))
      << "the file never opened: " << rig.playback().dump();
  GstElement* join = rig.input().fileContext->join;
  // What the sound's decoder brings the join: a segment each time it is
  // sought.
  std::atomic<int> soundSegments{0};
  GstPad* soundSink = gst_element_get_static_pad(join, PassJoin::sinkPadName(PassJoin::kAudio));
  const gulong probe = gst_pad_add_probe(soundSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                         countSegments, &soundSegments, nullptr);
  auto passes = [&] { return test::passBases(rig.pictures(), row.inMs * kMs).size(); };
  ASSERT_TRUE(rig.until([&] { return passes() >= 4; }, 30s * test::kSanitizerSlowdown))
      << "it never looped: " << rig.playback().dump();
  // Against the passes the join began meanwhile, not those the hand-offs
  // took: the queues between them hold a pass or two, more or less.
  const int segmentsThen = soundSegments.load();
  const uint64_t joinPassThen = rig.joinState().pass;
  const size_t passesThen = passes();
  ASSERT_TRUE(rig.until([&] { return passes() >= passesThen + 6; }, 30s * test::kSanitizerSlowdown))
      << "it stopped looping: " << rig.playback().dump();
  const bool replayed = (row.outMs - row.inMs) * kMs <= PassJoin::kLongestKeptPicturesNs;
  const int sought = soundSegments.load() - segmentsThen;
  const int joinPasses = static_cast<int>(rig.joinState().pass - joinPassThen);
  if (replayed) {
    EXPECT_EQ(sought, 0) << "the sound was sought for nothing while the pictures replayed";
  } else {
    // Sought with the pictures' passes: once a pass, not ahead of them (a
    // pass's seek is asked as the pass before it ends, its segment comes
    // after).
    EXPECT_LE(sought, joinPasses + 1) << "in " << joinPasses << " passes";
  }
  EXPECT_TRUE(rig.sounds().empty()) << "sound from outside the stretch was heard";

  rig.input().setLoop(false);
  const int64_t lastBase = PassJoin::of(join).state().lastBaseNs;
  ASSERT_NE(lastBase, INT64_MAX);
  ASSERT_TRUE(rig.until([&] { return rig.ends() >= 1; }, 30s * test::kSanitizerSlowdown))
      << "it never ended after its loop was turned off: " << rig.playback().dump();
  gst_pad_remove_probe(soundSink, probe);
  gst_object_unref(soundSink);
  // It ended after the pass the join took as the last, whole.
  const std::vector<FileRig::Picture> pictures = rig.pictures();
  const std::vector<int64_t> bases = test::passBases(pictures, row.inMs * kMs);
  ASSERT_FALSE(bases.empty());
  EXPECT_LE(std::llabs(bases.back() - lastBase), kMs)
      << "the last pass began at " << bases.back() / kMs << " ms, the join took " << lastBase / kMs
      << " ms as the last";
  EXPECT_EQ(pictures.back().number, row.lastPicture) << "the last pass was cut short";
  int expected = row.firstPicture;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (i > 0 && pictures[i].streamNs < pictures[i - 1].streamNs) expected = row.firstPicture;
    EXPECT_EQ(pictures[i].number, expected) << "picture " << i;
    expected = pictures[i].number + 1;
  }
  EXPECT_EQ(rig.playback()["ended"], true);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, OneStreamStretches,
    ::testing::Values(Row{"sound_ends_early_150ms", test::soundEndsEarlyClip, 5000, 5150, 150, 154},
                      Row{"sound_ends_early_400ms", test::soundEndsEarlyClip, 5000, 5400, 150, 161},
                      Row{"late_sound_150ms", test::lateSoundClip, 100, 250, 3, 7},
                      Row{"late_sound_350ms", test::lateSoundClip, 100, 450, 3, 13}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan

// A looping file's sound where its stream and its pictures part ways,
// through the real binary, on Program with its sound in the mix (an audio
// feed, 48 kHz mono): a file of one picture with 200 ms or 33 ms of the
// counted tone, looped whole, in WebM and MP4; and the toned counted clip in
// an MP4 whose sound's edit list skips the encoder's first 1024 samples, as
// ffmpeg writes it, looped between 2000 and 2100 ms. Over 3 s of passes the
// sound never falls silent for more than 5 ms, or for a whole file's loop
// more than the file's own longest silence, decoded straight through (a
// one-picture file's passes were once 6 ms of silence apart). The edit-list
// clip's seams are judged for jumps too: its sound placed without the edit,
// 1024 samples late, does not meet itself at the seam.
#include <gtest/gtest.h>

#include <string>

#include "engine/LoopEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

struct Row {
  const char* container;
  int soundMs;  // 0: the clip whose sound's edit list skips its start
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  if (info.param.soundMs == 0) return std::string(info.param.container) + "_SkippingSound";
  return std::string(info.param.container) + "_OnePicture_" + std::to_string(info.param.soundMs) +
         "ms";
}

class LoopSound : public test::LoopEngine, public ::testing::WithParamInterface<Row> {};

TEST_P(LoopSound, TheLoopsSoundNeverFallsSilent) {
  const Row row = GetParam();
  const bool skipping = row.soundMs == 0;
  const std::string clip = skipping ? test::tonedCountedClipSkippingSound()
                                    : test::onePictureTonedClip(row.container, row.soundMs);
  listen();
  if (skipping) {
    addLoop("f", clip, 2000, 2100);
  } else {
    addLoop("f", clip, 0, -1);
  }
  ASSERT_TRUE(reaches("f", "live"));
  ok("production.setProgram", {{"inputId", "f"}});
  // Past the first passes, which begin at the add's seek.
  ASSERT_TRUE(soundCame(soundMark(), test::kToneRate / 2));
  const size_t from = soundMark();
  ASSERT_TRUE(soundCame(from, 3 * test::kToneRate));
  // Looped whole, a file's own silence plays each pass: an MP4's AAC
  // written without an edit list begins with its encoder's 1024 samples of
  // priming, 10 ms of it quiet. A gap at the seam lengthens it.
  expectUnbrokenSound(clip, from, soundMark(), 5, skipping, !skipping);
}

INSTANTIATE_TEST_SUITE_P(Files, LoopSound,
                         ::testing::Values(Row{"webm", 200}, Row{"webm", 33}, Row{"mp4", 200},
                                           Row{"mp4", 33}, Row{"mp4", 0}),
                         rowName);

}  // namespace
}  // namespace tolvan

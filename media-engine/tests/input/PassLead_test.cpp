// How far ahead of what plays a looping file's join sends its passes, on
// the file's input pipeline in this process, paced (its hand-offs wait for
// each picture's and sound's time, as the engine's do): the toned counted
// clip looped 2000-2400 ms, past what is kept, so that every pass of its
// pictures is sought and decoded. The join sends a pass on only once what
// is queued after it plays out within its lead (100 ms), so when the loop
// is turned off the pass it takes as the last begins at most that lead,
// and what is in flight past the queues, ahead of the running time then;
// and the file ends with that pass, whole. Unpaced, the join fills the
// queues after it, a second and more ahead, and a loop turned off plays on
// for seconds.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdint>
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
constexpr int64_t kInMs = 2000;
constexpr int64_t kOutMs = 2400;
// What is in flight past the queues after the join: a picture or a buffer
// of sound in each element up to and in the hand-offs.
constexpr int64_t kInFlightNs = 150 * kMs;

class PassLead : public ::testing::TestWithParam<const char*> {};

TEST_P(PassLead, ALoopTurnedOffEndsWithThePassSentWithinTheLead) {
  FileRig rig({test::tonedCountedClip(GetParam()), kInMs, kOutMs, true, false, true});
  ASSERT_TRUE(rig.until([&] { return rig.pictureCount() > 0; }))
      << "the file never showed a picture: " << rig.playback().dump();
  // MPEG-TS stamps from its transport's clock, known once a picture came.
  const int64_t inNs = kInMs * kMs + std::max<int64_t>(rig.input().fileContext->startNs.load(), 0);
  ASSERT_TRUE(rig.until([&] { return test::passBases(rig.pictures(), inNs).size() >= 3; },
                        30s * test::kSanitizerSlowdown))
      << "it never looped: " << rig.playback().dump();

  rig.input().setLoop(false);
  const int64_t lastBase = rig.joinState().lastBaseNs;
  const GstClockTime now = gst_element_get_current_running_time(rig.input().pipeline->pipeline);
  ASSERT_NE(now, GST_CLOCK_TIME_NONE);
  ASSERT_NE(lastBase, INT64_MAX) << "the join took no pass as the last";
  EXPECT_LE(lastBase - static_cast<int64_t>(now), PassJoin::kLeadNs + kInFlightNs)
      << "the last pass begins " << (lastBase - static_cast<int64_t>(now)) / kMs
      << " ms after the running time the loop was turned off at";

  ASSERT_TRUE(rig.until([&] { return rig.ends() >= 1; }, 30s * test::kSanitizerSlowdown))
      << "it never ended after its loop was turned off: " << rig.playback().dump();
  const std::vector<FileRig::Picture> pictures = rig.pictures();
  const std::vector<int64_t> bases = test::passBases(pictures, inNs);
  ASSERT_FALSE(bases.empty());
  EXPECT_LE(std::llabs(bases.back() - lastBase), kMs)
      << "the last pass began at " << bases.back() / kMs << " ms, the join took " << lastBase / kMs
      << " ms as the last";
  // Whole: to the last picture that begins before the out point.
  EXPECT_EQ(pictures.back().number, static_cast<int>(kOutMs * 30 / 1000) - 1);
}

INSTANTIATE_TEST_SUITE_P(Containers, PassLead, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

// Pausing and resuming a recording without a gap, and changing the video
// bitrate while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/MediaInfo.h"
#include "support/StderrCapture.h"

namespace tolvan::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

constexpr uint64_t kFrameNs = 1000000000ULL / 30;

class RecorderControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRecorderStandIns(); }
  TempDir dir;
};

TEST_F(RecorderControl, APausedSpanIsCutOutWithoutAGap) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecordingSpec spec;
  spec.path = dir.file("paused.mp4");
  spec.videoBitrateKbps = 2000;
  RecorderRun run("r1", spec, {makePlan("x264enc", "h264", "high")}, taps);
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.recorder->start(error)) << error;
  EXPECT_FALSE(run.recorder->pause()) << "not while starting";
  EXPECT_FALSE(run.recorder->resume());
  ASSERT_TRUE(run.waitFor("recording"));
  const auto recording = std::chrono::steady_clock::now();
  GstElement* entry = run.element("video-src");
  ASSERT_NE(entry, nullptr);
  EntryWatch watch(entry);
  gst_object_unref(entry);

  recordFor(std::chrono::milliseconds(1500));
  EXPECT_FALSE(run.recorder->resume()) << "not while recording";
  const auto pausedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.recorder->pause());
  EXPECT_FALSE(run.recorder->pause()) << "not while paused";
  const size_t beforePause = watch.pictures().size();
  recordFor(std::chrono::milliseconds(2000));
  // Nothing is taken while paused (a picture already on its way may pass).
  EXPECT_LE(watch.pictures().size(), beforePause + 1);
  ASSERT_TRUE(run.recorder->resume());
  const double pausedS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
  recordFor(std::chrono::milliseconds(1500));
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.stopAndWait());
  EXPECT_EQ(run.states(),
            (std::vector<std::string>{"recording", "paused", "recording", "stopping", "stopped"}));

  // The first picture after the pause carries DISCONT and goes on where the
  // last one before it stopped.
  const auto pictures = watch.pictures();
  size_t resumed = 0;
  for (size_t i = 1; i < pictures.size(); ++i) {
    if (pictures[i].discont) {
      resumed = i;
      break;
    }
  }
  ASSERT_GT(resumed, 0u) << "no picture after the pause was marked DISCONT";
  const uint64_t step = pictures[resumed].pts - pictures[resumed - 1].pts;
  EXPECT_LT(step, 3 * kFrameNs) << "the paused span was not cut out of the timestamps";

  const MediaInfo info = discover(spec.path);
  ASSERT_TRUE(info.ok) << info.output;
  // The file begins with the first picture, somewhere between the start call
  // and "recording" (the encoder may take a while to open on a busy machine).
  const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
  EXPECT_GT(info.durationS, seconds(stopping - recording) - pausedS - 0.5) << info.output;
  EXPECT_LT(info.durationS, seconds(stopping - started) - pausedS + 0.5) << info.output;
  const std::vector<uint64_t> times = videoTimestamps(spec.path);
  ASSERT_GT(times.size(), 60u);
  uint64_t largest = 0;
  for (size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
  // An encoder that falls behind on a busy machine loses pictures, and the
  // recorder counts each one; an uncut pause would lack 60 more.
  const uint64_t lost = run.recorder->figures().keepUpOverruns;
  if (lost == 0) {
    EXPECT_LE(largest, kFrameNs * 3 / 2) << "a step of " << largest << " ns";
  }
  EXPECT_LE(missingPictures(times, kFrameNs), lost)
      << "a step of " << largest << " ns, " << lost << " pictures lost behind the encoder";
}

struct BitrateCase {
  std::string encoder;
  bool changes;
  unsigned expected;  // the encoder's "bitrate" afterwards
};

TEST_F(RecorderControl, TheVideoBitrateChangesLiveWhereTheEncoderAllowsIt) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  for (const BitrateCase& c :
       {BitrateCase{"x264enc", true, 6000}, BitrateCase{"openh264enc", true, 6000000},
        BitrateCase{"fixedh264enc", false, 12000}}) {
    SCOPED_TRACE(c.encoder);
    RecordingSpec spec;
    spec.path = dir.file(c.encoder + ".mkv");
    spec.container = "mkv";
    RecorderRun run("r1", spec, {makePlan(c.encoder)}, taps);
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    StderrCapture capture;
    EXPECT_EQ(run.recorder->setVideoBitrate(6000), c.changes);
    const auto lines =
        linesWithMessage(capture.text(), "Recording r1: video bitrate 12000 -> 6000 kbps");
    EXPECT_EQ(lines.size(), c.changes ? 1u : 0u);
    EXPECT_EQ(run.recorder->spec().videoBitrateKbps, c.changes ? 6000 : 12000);
    GstElement* encoder = run.element("video-encoder");
    ASSERT_NE(encoder, nullptr);
    guint bitrate = 0;
    g_object_get(encoder, "bitrate", &bitrate, nullptr);
    gst_object_unref(encoder);
    EXPECT_EQ(bitrate, c.expected);
    run.recorder->stop();
    EXPECT_FALSE(run.recorder->setVideoBitrate(3000)) << "not once stopping";
    ASSERT_TRUE(run.waitForEnd());
  }
}

}  // namespace
}  // namespace tolvan::test

// An MP4 recording that outlasts the index space its file reserves goes on,
// without a gap, in new files beside it. The reserve is shortened to 10 s
// here by the engine's test switch, in this process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/MediaInfo.h"
#include "support/StderrCapture.h"

namespace tolvan::test {
namespace {

// Sets the variable before the base class starts GStreamer, so code that reads it during that
// start or later finds 10; the last argument of `setenv` replaces a value inherited from the
// shell.
class ShortReserve : public StartGStreamer {
 public:
  void SetUp() override {
    ::setenv(kReservedSecondsVariable, "10", 1);
    StartGStreamer::SetUp();
  }
};

// GoogleTest takes ownership of the environment and runs its `SetUp` before the first test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ShortReserve);

constexpr double kFrameS = 1.0 / 30;

TEST(RecorderSplit, ALongRecordingGoesOnInNewFilesWithoutAGap) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  TempDir dir;
  RecordingSpec spec;
  spec.path = dir.file("show.mp4");
  spec.videoBitrateKbps = 1000;
  RecorderRun run("r1", spec, {makePlan("x264enc", "h264", "high")}, taps);
  std::string error;
  // Capturing begins before the start, so the lines logged at both file changes are in the text
  // read after the stop.
  StderrCapture capture;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  GstElement* mux = run.element("mux");
  ASSERT_NE(mux, nullptr);
  // `g_object_get` writes through an untyped pointer, so the variable must be as wide as the
  // property: 64 bits, in nanoseconds.
  guint64 reserved = 0;
  g_object_get(mux, "reserved-max-duration", &reserved, nullptr);
  gst_object_unref(mux);
  EXPECT_EQ(reserved, 10ULL * 1000000000ULL);
  // With 10 s to a file, 25 s need cuts near 10 s and 20 s: three files, the last about 5 s long.
  recordFor(std::chrono::seconds(25));
  ASSERT_TRUE(run.stopAndWait());
  EXPECT_EQ(run.recorder->state(), "stopped");

  const std::vector<std::string> files = {spec.path, dir.file("show-2.mp4"),
                                          dir.file("show-3.mp4")};
  const RecorderFigures figures = run.recorder->figures();
  EXPECT_EQ(figures.files, files);
  const std::string text = capture.text();
  // Starts at 1 because only the second and third files are continuations.
  for (size_t i = 1; i < files.size(); ++i) {
    bool named = false;
    for (const Json& line : jsonLines(text)) {
      const std::string message = line.value("message", "");
      named |= line.value("level", "") == "INFO" &&
               message.rfind("Recording r1 continues in " + files[i], 0) == 0;
    }
    EXPECT_TRUE(named) << files[i];
  }
  double total = 0;
  for (const std::string& file : files) {
    const MediaInfo info = discover(file);
    ASSERT_TRUE(info.ok) << file << "\n" << info.output;
    EXPECT_EQ(info.video.size(), 1u);
    EXPECT_EQ(info.audio.size(), 1u);
    EXPECT_LE(info.durationS, 10.0 + 2 * kFrameS) << file;
    total += info.durationS;
  }
  // A timestamp marks where the last picture begins, so its own length is added: a last picture at
  // 24.967 s makes 25.0 s recorded.
  const double recorded = static_cast<double>(figures.lastVideoPts) / 1e9 + kFrameS;
  // Within a frame per cut.
  EXPECT_NEAR(total, recorded, 2 * kFrameS) << "files add up to " << total;
}

}  // namespace
}  // namespace tolvan::test

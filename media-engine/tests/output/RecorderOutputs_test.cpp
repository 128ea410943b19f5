// Every kind of output a recorder makes, read back with gst-discoverer-1.0:
// files in each container with each audio codec, a stream to the app and
// raw video for an encoder outside the engine, from live 640x360 30 fps
// pictures (in system and in GL memory) and a stereo tone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/MediaInfo.h"
#include "support/TestListener.h"

namespace tolvan::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

enum class Destination { FILE, STREAM, EXTERNAL };

struct Output {
  std::string name;
  Destination destination;
  std::string container;
  std::string videoCodec;  // "h264", "h265" or "raw"
  std::string profile;     // asked of the encoder; "" none
  std::string audioCodec;
  bool gl = false;
  // Expected, as gst-discoverer-1.0 names them.
  std::string containerCaps;
  std::string videoCaps;
  std::string audioCaps;
};

void PrintTo(const Output& output, std::ostream* os) { *os << output.name; }

class RecorderOutputs : public ::testing::TestWithParam<Output> {};

TEST_P(RecorderOutputs, ReadBackWhole) {
  const Output& o = GetParam();
  TestTaps::Options options;
  options.gl = o.gl;
  TestTaps taps(options);
  ASSERT_TRUE(taps.ok()) << taps.failure();
  TempDir dir;
  TestListener listener;

  RecordingSpec spec;
  spec.container = o.container;
  spec.videoCodec = o.videoCodec;
  spec.audioCodec = o.audioCodec;
  spec.videoBitrateKbps = 2000;
  spec.sourceWidth = 640;
  spec.sourceHeight = 360;
  std::vector<VideoEncodePlan> plans;
  if (o.destination == Destination::EXTERNAL) {
    spec.encoder = "external";
    plans = {externalEncoderPlan()};
  } else {
    plans = {makePlan(o.videoCodec == "h265" ? "x265enc" : "x264enc", o.videoCodec, o.profile)};
  }
  if (o.destination == Destination::FILE) {
    spec.path = dir.file("out." + o.container);
  } else {
    spec.kind = o.destination == Destination::STREAM ? "stream" : "recording";
    spec.port = listener.port();
    spec.token = "token-1";
  }

  RecorderRun run("r1", spec, plans, taps, o.gl ? "gl" : "cpu");
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  const auto recording = std::chrono::steady_clock::now();
  // The first event is "recording" with the plan in use.
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.front().data["state"], "recording");
  EXPECT_EQ(run.events.front().data["encoder"], plans.front().toJson());
  recordFor(std::chrono::seconds(3));
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.stopAndWait());
  EXPECT_EQ(run.states(), (std::vector<std::string>{"recording", "stopping", "stopped"}));

  std::string path = spec.path;
  if (o.destination != Destination::FILE) {
    // What was sent before the stop may still be on its way to the listener.
    ASSERT_TRUE(pumpUntil([&] { return listener.ended(0); }));
    const std::string received = listener.received(0);
    ASSERT_GT(received.size(), 100u);
    EXPECT_EQ(received.substr(0, 8), "token-1\n");
    if (o.destination == Destination::STREAM) {
      EXPECT_EQ(received.substr(8, 3), "FLV");
    }
    EXPECT_EQ(run.recorder->figures().bytesSent, received.size() - 8);
    path = dir.file("received");
    ASSERT_TRUE(listener.saveBody(0, path));
  }
  const MediaInfo info = discover(path);
  ASSERT_TRUE(info.ok) << info.output;
  EXPECT_EQ(info.container.value("name", ""), o.containerCaps) << info.output;
  ASSERT_EQ(info.video.size(), 1u) << info.output;
  ASSERT_EQ(info.audio.size(), 1u) << info.output;
  const Json& video = info.video.front();
  const Json& audio = info.audio.front();
  EXPECT_EQ(video["name"], o.videoCaps);
  EXPECT_EQ(video["width"], 640);
  EXPECT_EQ(video["height"], 360);
  if (o.videoCodec == "raw") {
    EXPECT_EQ(video["format"], "I420");
  }
  // The profile the encoder announced, as the file has it.
  if (video.contains("profile")) {
    EXPECT_EQ(run.recorder->figures().videoProfile, video["profile"]);
  }
  if (!o.profile.empty()) {
    EXPECT_EQ(video["profile"], o.profile);
  }
  // An MP4 or MOV reader takes the rate from the pictures' times: each one
  // an encoder that fell behind on a busy machine lost (the recorder counts
  // them) lowers it a little. The other files carry the rate itself.
  const uint64_t lost = run.recorder->figures().keepUpOverruns;
  if (o.destination != Destination::STREAM && (lost == 0 || o.containerCaps != "video/quicktime")) {
    EXPECT_EQ(video["framerate"], "30/1") << lost << " pictures lost behind the encoder";
  } else if (o.destination != Destination::STREAM) {
    const std::vector<uint64_t> times = videoTimestamps(path);
    EXPECT_LE(missingPictures(times, 1000000000ULL / 30), lost) << info.output;
  }
  EXPECT_EQ(audio["name"], o.audioCaps);
  EXPECT_EQ(audio["rate"], 48000);
  EXPECT_EQ(audio["channels"], 2);
  if (o.audioCodec == "pcm") {
    EXPECT_EQ(audio["format"], "S16LE");
  }
  if (o.destination == Destination::FILE) {
    // The file begins with the first picture, somewhere between the start
    // call and "recording" (the encoder may take a while to open on a busy
    // machine).
    const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
    EXPECT_GT(info.durationS, seconds(stopping - recording) - 0.5) << info.output;
    EXPECT_LT(info.durationS, seconds(stopping - started) + 0.5) << info.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecorderOutputs,
    ::testing::Values(Output{"Mp4H264HighAac", Destination::FILE, "mp4", "h264", "high", "aac",
                             false, "video/quicktime", "video/x-h264", "audio/mpeg"},
                      Output{"Mp4H265Aac", Destination::FILE, "mp4", "h265", "", "aac", false,
                             "video/quicktime", "video/x-h265", "audio/mpeg"},
                      Output{"Mp4FromGlMemory", Destination::FILE, "mp4", "h264", "high", "aac",
                             true, "video/quicktime", "video/x-h264", "audio/mpeg"},
                      Output{"MovPcm", Destination::FILE, "mov", "h264", "", "pcm", false,
                             "video/quicktime", "video/x-h264", "audio/x-raw"},
                      Output{"MkvAac", Destination::FILE, "mkv", "h264", "", "aac", false,
                             "video/x-matroska", "video/x-h264", "audio/mpeg"},
                      Output{"MkvPcm", Destination::FILE, "mkv", "h264", "", "pcm", false,
                             "video/x-matroska", "video/x-h264", "audio/x-raw"},
                      Output{"AviPcm", Destination::FILE, "avi", "h264", "", "pcm", false,
                             "video/x-msvideo", "video/x-h264", "audio/x-raw"},
                      Output{"FlvStream", Destination::STREAM, "flv", "h264", "", "aac", false,
                             "video/x-flv", "video/x-h264", "audio/mpeg"},
                      Output{"ExternalEncoder", Destination::EXTERNAL, "mkv", "raw", "", "pcm",
                             false, "video/x-matroska", "video/x-raw", "audio/x-raw"}),
    [](const ::testing::TestParamInfo<Output>& info) { return info.param.name; });

}  // namespace
}  // namespace tolvan::test

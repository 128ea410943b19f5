// How a recorder goes through its plans: the start deadline, failover to
// the next plan, the end with no plan left, plans and destinations that
// fail at once, a source without pictures, and a stream whose app stops
// taking it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/LogCapture.h"
#include "support/TestListener.h"

namespace tolvan::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

class RecorderLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRecorderStandIns(); }

  RecordingSpec fileSpec(const std::string& name) {
    RecordingSpec spec;
    spec.path = dir.file(name);
    spec.videoBitrateKbps = 2000;
    return spec;
  }
  RecordingSpec streamSpec(int port) {
    RecordingSpec spec;
    spec.kind = "stream";
    spec.container = "flv";
    spec.port = port;
    spec.token = "t";
    spec.videoBitrateKbps = 2000;
    return spec;
  }
  int countLines(const LogCapture& log, const std::string& part) {
    int n = 0;
    for (const auto& line : log.lines()) {
      if (line.message.find(part) != std::string::npos) ++n;
    }
    return n;
  }

  TempDir dir;
};

// A port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(RecorderLifecycle, AnEncoderWithoutOutputGivesWayAfterTenSeconds) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  LogCapture log;
  const auto plans = {makePlan("swallowh264enc"), makePlan("x264enc", "h264", "high")};
  RecorderRun run("r1", fileSpec("a.mp4"), plans, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.waitFor("recording", std::chrono::seconds(25)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(9500));
  // Nothing was announced while the first plan failed: the first event is
  // "recording" with the plan that works.
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].data["encoder"]["element"], "x264enc");
  EXPECT_EQ(run.recorder->failedPlans(),
            (std::vector<std::string>{"swallowh264enc: produced no encoded frames in 10 s"}));
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      "Recording r1 failed with swallowh264enc: produced no "
                      "encoded frames in 10 s — trying the next encoder"),
            1);
  ASSERT_TRUE(run.stopAndWait());
  EXPECT_EQ(run.recorder->state(), "stopped");
}

TEST_F(RecorderLifecycle, WithNoPlanLeftTheErrorListsEveryFailedPlan) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", fileSpec("a.mkv"), {makePlan("failh264enc"), makePlan("swallowh264enc")},
                  taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(25)));
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0].data["state"], "error");
  EXPECT_EQ(run.events[0].data["error"],
            "No encoder could record (failh264enc: stand-in encoder refuses to encode; "
            "swallowh264enc: produced no encoded frames in 10 s)");
  EXPECT_TRUE(pumpUntil([&] { return run.finishedNotices == 1; }));
}

TEST_F(RecorderLifecycle, MissingElementsAreSkippedAtOnce) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  LogCapture log;
  RecorderRun run("r1", fileSpec("a.mp4"), {makePlan("nosuchh264enc"), makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  EXPECT_EQ(run.recorder->planIndex(), 1u);
  EXPECT_EQ(run.recorder->failedPlans(),
            (std::vector<std::string>{
                "nosuchh264enc: GStreamer element 'nosuchh264enc' is not available"}));
  EXPECT_EQ(log.count(LogLevel::WARNING,
                      "Recording r1 could not start with nosuchh264enc: GStreamer element "
                      "'nosuchh264enc' is not available"),
            1);
  ASSERT_TRUE(run.waitFor("recording"));
  EXPECT_EQ(run.events[0].data["encoder"]["element"], "x264enc");
  ASSERT_TRUE(run.stopAndWait());

  // When every plan fails to start, `start` says why the last one failed.
  RecorderRun none("r2", fileSpec("b.mp4"), {makePlan("nosuch1enc"), makePlan("nosuch2enc")}, taps);
  EXPECT_FALSE(none.recorder->start(error));
  EXPECT_EQ(error, "nosuch2enc: GStreamer element 'nosuch2enc' is not available");
  EXPECT_EQ(none.recorder->failedPlans().size(), 2u);
  EXPECT_EQ(none.recorder->planIndex(), 2u);
  EXPECT_EQ(none.recorder->pipeline(), nullptr);
  EXPECT_TRUE(none.events.empty());

  RecorderRun empty("r3", fileSpec("c.mp4"), {}, taps);
  EXPECT_FALSE(empty.recorder->start(error));
  EXPECT_EQ(error, "No encoder could record");
}

TEST_F(RecorderLifecycle, FailingDestinationsTryNoOtherPlan) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  const std::string missing = dir.file("no-such-folder/a.mp4");
  struct Case {
    RecordingSpec spec;
    std::string prefix;
  };
  RecordingSpec file = fileSpec("unused");
  file.path = missing;
  RecordingSpec mkv = file;
  mkv.container = "mkv";
  for (const Case& c : {Case{file, "Couldn't write to " + missing + ": "},
                        Case{mkv, "Couldn't write to " + missing + ": "},
                        Case{streamSpec(closedPort()), "Couldn't send the stream to the app: "}}) {
    SCOPED_TRACE(c.prefix + c.spec.container);
    LogCapture log;
    RecorderRun run("r1", c.spec, {makePlan("x264enc"), makePlan("openh264enc")}, taps);
    std::string error;
    EXPECT_FALSE(run.recorder->start(error));
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), c.prefix.size()) << "a reason follows";
    EXPECT_TRUE(run.recorder->failedPlans().empty());
    EXPECT_EQ(run.recorder->planIndex(), 2u);
    EXPECT_EQ(countLines(log, "could not start with"), 0);
    EXPECT_TRUE(run.events.empty());
  }
}

// An encoder that won't start fails the graph's start after its file sink
// has come up: a file already at the path stays as it was, and none is left
// where there was none.
TEST_F(RecorderLifecycle, AGraphThatFailsToStartLeavesThePathAsItWas) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  const std::string before = "last week's show";
  for (const char* container : {"mp4", "mkv"}) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(container) + (existing ? " over a file" : " into a free name"));
      RecordingSpec spec = fileSpec(std::string("show.") + container);
      spec.container = container;
      std::filesystem::remove(spec.path);
      if (existing) std::ofstream(spec.path, std::ios::binary) << before;
      RecorderRun run("r1", spec, {makePlan("refusestarth264enc")}, taps);
      std::string error;
      EXPECT_FALSE(run.recorder->start(error));
      EXPECT_EQ(error.rfind("refusestarth264enc: ", 0), 0u) << error;
      if (existing) {
        std::ifstream in(spec.path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
      } else {
        EXPECT_FALSE(std::filesystem::exists(spec.path));
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), existing ? 1 : 0);
    }
  }
}

TEST_F(RecorderLifecycle, ASourceWithoutPicturesEndsWithoutTryingOtherPlans) {
  TestTaps::Options soundOnly;
  soundOnly.pictures = false;
  TestTaps taps(soundOnly);
  ASSERT_TRUE(taps.ok()) << taps.failure();
  TestListener listener;
  RecorderRun recording("r1", fileSpec("a.mp4"), {makePlan("x264enc"), makePlan("openh264enc")},
                        taps);
  RecorderRun stream("s1", streamSpec(listener.port()),
                     {makePlan("x264enc"), makePlan("openh264enc")}, taps);
  std::string error;
  ASSERT_TRUE(recording.recorder->start(error)) << error;
  ASSERT_TRUE(stream.recorder->start(error)) << error;
  ASSERT_TRUE(recording.waitForEnd(std::chrono::seconds(25)));
  ASSERT_TRUE(stream.waitForEnd(std::chrono::seconds(5)));
  for (auto* run : {&recording, &stream}) {
    ASSERT_EQ(run->events.size(), 1u);
    EXPECT_EQ(run->events[0].data["state"], "error");
    EXPECT_TRUE(run->recorder->failedPlans().empty());
    EXPECT_EQ(run->recorder->planIndex(), 0u);
  }
  EXPECT_EQ(recording.events[0].name, "recording.stateChanged");
  EXPECT_EQ(recording.events[0].data["error"], "Program sent no frames to record");
  EXPECT_EQ(stream.events[0].name, "stream.stateChanged");
  EXPECT_EQ(stream.events[0].data["error"], "Program sent no frames to stream");
  EXPECT_EQ(stream.events[0].data["streamId"], "s1");
  EXPECT_FALSE(stream.events[0].data.contains("path"));
}

// A plan's pipeline can report twice (a failed write, then GStreamer's own
// error for the flow it stopped), and a retired plan's pipeline can still
// report (a write cut when its connection was closed): the plan fails over
// once, and late reports change nothing.
TEST_F(RecorderLifecycle, ReportsOfOnePlanFailItOverOnce) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  LogCapture log;
  RecorderRun run("r1", fileSpec("a.mp4"),
                  {makePlan("swallowh264enc"), makePlan("x264enc"), makePlan("openh264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_NE(run.recorder->pipeline(), nullptr);
  // The callback the recorder installed on its pipeline, as the pipeline
  // calls it.
  const auto report = run.recorder->pipeline()->callbacks.onError;
  PipelineError write{"STREAM_ERROR", "write failed", "stream", "", "", true};
  PipelineError flow{"STREAM_ERROR", "Internal data stream error.", "mux", "", "", true};
  report(write);
  report(flow);
  ASSERT_TRUE(run.waitFor("recording"));
  EXPECT_EQ(run.recorder->failedPlans(),
            (std::vector<std::string>{"swallowh264enc: write failed"}));
  EXPECT_EQ(countLines(log, "Recording r1 failed with"), 1);
  EXPECT_EQ(run.events[0].data["encoder"]["element"], "x264enc");
  // Both reports reached the app's pipeline.error through the factory.
  EXPECT_EQ(run.pipelineCallbacks.errors.size(), 2u);

  report(write);
  recordFor(std::chrono::milliseconds(300));
  EXPECT_EQ(run.recorder->state(), "recording");
  EXPECT_EQ(run.recorder->planIndex(), 1u);
  EXPECT_EQ(run.recorder->failedPlans().size(), 1u);
  ASSERT_TRUE(run.stopAndWait());
  EXPECT_EQ(run.recorder->state(), "stopped");
}

// The app closes the connection right after the token: the first write to
// fail ends the stream, and the error that follows from it is not reported
// again.
TEST_F(RecorderLifecycle, AnAppThatClosesTheStreamEndsItOnce) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  TestListener listener({TestListener::Mode::CLOSE_AFTER_TOKEN});
  RecorderRun run("s1", streamSpec(listener.port()), {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitForEnd());
  recordFor(std::chrono::milliseconds(500));
  ASSERT_FALSE(run.events.empty());
  int errors = 0;
  for (const auto& event : run.events) errors += event.data["state"] == "error" ? 1 : 0;
  EXPECT_EQ(errors, 1);
  const std::string message = run.events.back().data["error"];
  EXPECT_NE(message.find("The app stopped taking the stream: "), std::string::npos) << message;
  EXPECT_EQ(listener.connections(), 1u);
  EXPECT_EQ(run.finishedNotices, 1);
}

// The app takes the connection but never reads: the taps' threads never
// wait, the recorder's entry points fill and count their drops, and once a
// write has been blocked for the connection's 30 s the stream ends, once.
TEST_F(RecorderLifecycle, AnAppThatNeverReadsEndsTheStreamOnce) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  TestListener listener({TestListener::Mode::NEVER_READ});
  RecordingSpec spec;
  spec.kind = "stream";
  spec.container = "mkv";
  spec.videoCodec = "raw";
  spec.encoder = "external";
  spec.audioCodec = "pcm";
  spec.port = listener.port();
  RecorderRun run("s1", spec, {externalEncoderPlan()}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  const auto recording = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - recording, std::chrono::milliseconds(29500));
  recordFor(std::chrono::milliseconds(500));
  ASSERT_EQ(run.states(), (std::vector<std::string>{"recording", "error"}));
  const std::string message = run.events.back().data["error"];
  EXPECT_EQ(message.rfind("The app stopped taking the stream: ", 0), 0u) << message;
  // The pictures the encoder branch could not take are counted as dropped.
  const RecorderFigures figures = run.recorder->figures();
  EXPECT_GT(figures.videoDropped + figures.keepUpOverruns, 0u);
  EXPECT_LT(taps.longestPushMs(), 250.0);
  EXPECT_EQ(run.finishedNotices, 1);
}

}  // namespace
}  // namespace tolvan::test

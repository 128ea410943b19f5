// Ending a recorder: the requested stop that drains into the file, its
// deadline, the blocking finish at shutdown, and the ends that overtake
// each other (a stop during a failover, a shutdown after the file was
// finished).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/Log.h"
#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/MediaInfo.h"
#include "support/StderrCapture.h"

namespace tolvan::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

using Clock = std::chrono::steady_clock;

// Runs `job` on the main loop before any work of default priority that is
// already queued: what the engine does next when a request or a shutdown
// arrives right then.
void runNext(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class RecorderStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRecorderStandIns(); }

  RecordingSpec spec(const std::string& name) {
    RecordingSpec s;
    s.path = dir.file(name);
    s.videoBitrateKbps = 2000;
    return s;
  }

  TempDir dir;
};

TEST_F(RecorderStop, AStopDrainsIntoTheFileAndTimesItself) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecordingSpec s = spec("stop.mp4");
  RecorderRun run("r1", s, {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  recordFor(std::chrono::seconds(1));
  StderrCapture capture;
  run.recorder->stop();
  run.recorder->stop();
  EXPECT_FALSE(run.recorder->pause());
  ASSERT_TRUE(run.waitForEnd());
  EXPECT_TRUE(pumpUntil([&] { return run.finishedNotices == 1; }));
  const std::string text = capture.text();
  EXPECT_EQ(run.states(), (std::vector<std::string>{"recording", "stopping", "stopped"}));
  EXPECT_EQ(run.events.back().data["error"], nullptr);
  EXPECT_EQ(run.events.back().data["recordingId"], "r1");
  EXPECT_EQ(run.events.back().data["path"], s.path);

  const RecorderFigures figures = run.recorder->figures();
  EXPECT_TRUE(figures.stopRequested);
  EXPECT_GE(figures.callMs, 0);
  EXPECT_GE(figures.fileFinishedMs, figures.callMs);
  EXPECT_GE(figures.releasedMs, figures.fileFinishedMs);
  bool requested = false, finished = false;
  for (const Json& line : jsonLines(text)) {
    const std::string message = line.value("message", "");
    requested |= message.rfind("Recording r1: stop requested (", 0) == 0 &&
                 message.find(" frames to encode, ") != std::string::npos;
    finished |= message.rfind("Recording r1: file finished ", 0) == 0 &&
                message.find("pipeline released after") != std::string::npos;
  }
  EXPECT_TRUE(requested) << text;
  EXPECT_TRUE(finished) << text;
  EXPECT_TRUE(discover(s.path).ok);
  // Final: nothing leaves "stopped".
  run.recorder->stop();
  EXPECT_FALSE(run.recorder->setVideoBitrate(1000));
  EXPECT_EQ(run.events.size(), 3u);
}

// The recording manager may destroy a recorder whose last job is queued: the
// job then does nothing, and no finished notice comes.
TEST_F(RecorderStop, ARecorderDestroyedBeforeItsLastJobStaysQuiet) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("gone.mkv"), {makePlan("x264enc")}, taps);
  bool destroyed = false;
  run.onCallbacks = [&run, &destroyed](const std::string&, ManagedPipeline::Callbacks& callbacks) {
    callbacks.onStateChanged = [&run, &destroyed, inner = callbacks.onStateChanged](
                                   PipelineState state, PipelineState previous,
                                   const std::string& reason) {
      if (inner) inner(state, previous, reason);
      if (state == PipelineState::STOPPING && reason == "recording finished") {
        runNext([&run, &destroyed] {
          run.recorder.reset();
          destroyed = true;
        });
      }
    };
  };
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  run.recorder->stop();
  ASSERT_TRUE(pumpUntil([&] { return destroyed; }));
  recordFor(std::chrono::milliseconds(500));
  EXPECT_EQ(run.finishedNotices, 0);
  EXPECT_EQ(run.states(), (std::vector<std::string>{"recording", "stopping"}));
}

TEST_F(RecorderStop, AStopWhileStartingEndsCleanly) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("early.mkv"), {makePlan("x264enc"), makePlan("openh264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_EQ(run.recorder->state(), "starting");
  run.recorder->stop();
  ASSERT_TRUE(run.waitForEnd());
  EXPECT_EQ(run.states(), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_TRUE(run.recorder->failedPlans().empty());
}

TEST_F(RecorderStop, AnEndOfStreamWhileRecordingChangesNothing) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("eos.mkv"), {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  for (const char* name : {"video-src", "audio-src"}) {
    GstElement* source = run.element(name);
    ASSERT_NE(source, nullptr);
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &result);
    gst_object_unref(source);
  }
  recordFor(std::chrono::seconds(1));
  EXPECT_EQ(run.recorder->state(), "recording");
  ASSERT_NE(run.recorder->pipeline(), nullptr);
  EXPECT_EQ(run.recorder->pipeline()->state, PipelineState::PLAYING);
  EXPECT_EQ(run.events.size(), 1u);
}

TEST_F(RecorderStop, AStopThatNeverFinishesEndsAfterFifteenSeconds) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("hang.mkv"), {makePlan("hangh264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  const auto stopped = Clock::now();
  run.recorder->stop();
  ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(25)));
  EXPECT_GE(Clock::now() - stopped, std::chrono::milliseconds(14500));
  EXPECT_EQ(run.states(), (std::vector<std::string>{"stopping", "error"}));
  EXPECT_EQ(run.events.back().data["error"],
            "The recording didn't finish within 15 s — the file may be incomplete");
  EXPECT_TRUE(pumpUntil([&] { return run.finishedNotices == 1; }));
  EXPECT_GE(run.recorder->figures().fileFinishedMs, 14500);
}

struct ShutdownCase {
  std::string encoder;
  int budgetMs;
  std::string state;
  std::string error;
  std::string line;
};

TEST_F(RecorderStop, FinishBlockingEndsWithinItsBudget) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  for (const ShutdownCase& c :
       {ShutdownCase{"x264enc", 2500, "stopped", "", "Recording r1 finished at shutdown"},
        ShutdownCase{"hangh264enc", 100, "error",
                     "The media engine shut down before the file was finished",
                     "Recording r1 ended unfinished at shutdown"}}) {
    SCOPED_TRACE(c.encoder);
    RecordingSpec s = spec(c.encoder + ".mp4");
    RecorderRun run("r1", s, {makePlan(c.encoder)}, taps);
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    recordFor(std::chrono::seconds(2));
    StderrCapture capture;
    const auto called = Clock::now();
    run.recorder->finishBlocking(c.budgetMs);
    const auto took = Clock::now() - called;
    EXPECT_LT(took, std::chrono::milliseconds(c.budgetMs + 3000));
    EXPECT_EQ(run.recorder->state(), c.state);
    EXPECT_EQ(run.recorder->error(), c.error);
    EXPECT_EQ(linesWithMessage(capture.text(), c.line).size(), 1u);
    // No finished notice at shutdown, and nothing queued ends it again.
    recordFor(std::chrono::milliseconds(300));
    EXPECT_EQ(run.finishedNotices, 0);
    EXPECT_EQ(run.events.back().data["state"], c.state);
    if (c.state == "stopped") {
      EXPECT_TRUE(discover(s.path).ok);
    }
  }
}

// A split MP4 recording that fails mid-flow goes down while a thread may be
// held inside the splitter: its pipeline is still released within its
// deadline, so no restart is asked for and nothing is left running.
TEST_F(RecorderStop, AFailedSplitRecordingIsReleasedCleanly) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    RecorderRun run("r1", spec("failed.mp4"), {makePlan("x264enc")}, taps);
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    ASSERT_TRUE(run.waitFor("recording"));
    recordFor(std::chrono::milliseconds(400));
    run.recorder->pipeline()->callbacks.onError(
        PipelineError{"STREAM_ERROR", "disk full", "file", "", "", true});
    ASSERT_TRUE(run.waitForEnd());
    EXPECT_EQ(run.recorder->error(), "disk full");
    EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; },
                          std::chrono::seconds(5)));
    EXPECT_TRUE(run.pipelineCallbacks.restartRequests.empty());
  }
}

// A stop that comes while a failed plan's pipeline is still being released
// finds no plan running: no frame was encoded and no file finished, so the
// recorder ends in "error" with the plans that failed, and the failover
// starts no other plan afterwards.
TEST_F(RecorderStop, AStopDuringAFailoverEndsInError) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("failover.mp4"), {makePlan("failh264enc"), makePlan("x264enc")}, taps);
  log::setForwardSink([&run](LogLevel, Subsystem, const std::string& message) {
    if (message.rfind("Recording r1 failed with failh264enc", 0) == 0) {
      runNext([&run] { run.recorder->stop(); });
    }
  });
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitForEnd());
  log::setForwardSink(nullptr);
  EXPECT_EQ(run.states(), std::vector<std::string>{"error"});
  EXPECT_EQ(run.recorder->error(),
            "No encoder could record (failh264enc: stand-in encoder refuses to encode)");
  // Past the retired pipeline's teardown deadline: still no other plan.
  recordFor(std::chrono::milliseconds(3500));
  EXPECT_EQ(run.recorder->pipeline(), nullptr);
  EXPECT_EQ(run.recorder->planIndex(), 0u);
  EXPECT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.finishedNotices, 1);
}

// A shutdown that comes after `finish` has run but before its last job:
// `finish` has decided the end, so the recorder ends that way at once,
// without a second end of stream and without waiting its budget. Here the
// end is a clean stop, or a failed write reported by the running plan.
TEST_F(RecorderStop, FinishBlockingAfterFinishEndsAsFinishDecided) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  struct Case {
    bool stop;
    std::string finishedReason;  // of the pipeline's stop that `finish` starts
    std::string state;
    std::string error;
    std::string line;
  };
  for (const Case& c :
       {Case{true, "recording finished", "stopped", "", "Recording r1 finished at shutdown"},
        Case{false, "recording failed", "error", "The app stopped taking the stream: gone",
             "Recording r1 ended unfinished at shutdown"}}) {
    SCOPED_TRACE(c.state);
    RecordingSpec s = spec("finished-" + c.state + ".mp4");
    RecorderRun run("r1", s, {makePlan("x264enc")}, taps);
    std::chrono::milliseconds took{-1};
    run.onCallbacks = [&run, &took, &c](const std::string&, ManagedPipeline::Callbacks& callbacks) {
      callbacks.onStateChanged = [&run, &took, &c, inner = callbacks.onStateChanged](
                                     PipelineState state, PipelineState previous,
                                     const std::string& reason) {
        if (inner) inner(state, previous, reason);
        if (state != PipelineState::STOPPING || reason != c.finishedReason) return;
        runNext([&run, &took] {
          const auto called = Clock::now();
          run.recorder->finishBlocking(2500);
          took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - called);
        });
      };
    };
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    ASSERT_TRUE(run.waitFor("recording"));
    recordFor(std::chrono::seconds(1));
    StderrCapture capture;
    if (c.stop) {
      run.recorder->stop();
    } else {
      run.recorder->pipeline()->callbacks.onError(
          PipelineError{"STREAM_ERROR", c.error, "stream", "", "", true});
    }
    ASSERT_TRUE(pumpUntil([&] { return took.count() >= 0; }));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(run.recorder->state(), c.state);
    EXPECT_EQ(run.recorder->error(), c.error);
    EXPECT_EQ(linesWithMessage(capture.text(), c.line).size(), 1u);
    recordFor(std::chrono::milliseconds(500));
    EXPECT_EQ(run.events.back().data["state"], c.state);
    EXPECT_EQ(run.finishedNotices, 0);
    if (c.stop) {
      EXPECT_EQ(run.states(), (std::vector<std::string>{"recording", "stopping", "stopped"}));
      EXPECT_TRUE(discover(s.path).ok);
    }
  }
}

}  // namespace
}  // namespace tolvan::test

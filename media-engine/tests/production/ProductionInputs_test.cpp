// Inputs of a production engine in this process: retry delays, failures
// already being handled, a capture device looked up again before a reopen,
// and inputs that show production's failure while their own pipelines run
// on.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;

// The pointer is never read. Its initializer registers the environment while statics are set up,
// so GStreamer is started before the first test runs. gtest owns the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Copies one input's state changes out of the harness's event list in the order they were emitted,
// so tests can check the exact sequence.
std::vector<Json> stateEvents(const Harness& h, const std::string& id) {
  std::vector<Json> out;
  for (const auto& [event, data] : h.events) {
    if (event == "input.stateChanged" && data["inputId"] == id) out.push_back(data);
  }
  return out;
}

class ProductionInputs : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable is already set when the body constructs its Harness
  // and with it the engine.
  void SetUp() override { setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1); }
  void TearDown() override { unsetenv("TOLVAN_ENGINE_COMPOSITION"); }

  // Adds a test signal and runs the main loop until it is live. The checks are EXPECT because
  // gtest's ASSERT needs a function returning void. The returned reference is to the engine's own
  // record, so it is good only while the input stays in the engine.
  ProductionEngine::Input& addLive(Harness& h, const std::string& id) {
    std::string error;
    EXPECT_TRUE(h.engine->addTestSignal(id, TestSignalConfig{}, std::nullopt, error)) << error;
    EXPECT_TRUE(pumpUntil([&] { return h.engine->find(id)->state == "live"; }));
    return *h.engine->find(id);
  }
};

TEST_F(ProductionInputs, RetriesWaitOneTwoFiveThenTenSeconds) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  ProductionEngine::Input& input = addLive(h, "a");
  // The main loop is not pumped between these calls, so no retry starts in between and the attempt
  // count just climbs. The fifth call shows that the last delay repeats.
  for (int i = 0; i < 5; ++i) engine.scheduleRetry(input, "it broke");
  const std::vector<Json> events = stateEvents(h, "a");
  ASSERT_EQ(events.size(), 6u);  // live, then five failures
  const int delays[] = {1000, 2000, 5000, 10000, 10000};
  for (int i = 0; i < 5; ++i) {
    // Index 0 is the "live" event, hence the offset: i = 2 reads events[3], which must carry 5000
    // ms and say "in 5 s".
    const Json& event = events[static_cast<size_t>(i) + 1];
    EXPECT_EQ(event["state"], "error");
    EXPECT_EQ(event["retryInMs"], delays[i]);
    EXPECT_EQ(event["error"],
              "it broke — trying again in " + std::to_string(delays[i] / 1000) + " s");
  }
  EXPECT_EQ(input.retryAttempt, 5);
  EXPECT_NE(input.retryTimer, 0u) << "one timer, the last one";
}

TEST_F(ProductionInputs, AFailureAlreadyBeingHandledChangesNothing) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  ProductionEngine::Input& input = addLive(h, "a");
  test::LogCapture logs;
  // Everything checked next has to happen inside this call, as nothing pumps the main loop before
  // the checks.
  engine.failInput(input, "gone");
  EXPECT_EQ(input.pipeline, nullptr);
  EXPECT_TRUE(input.retiring);
  EXPECT_NE(input.retryTimer, 0u);
  const size_t events = h.events.size();
  const size_t lines = logs.lines().size();
  // The input is still retiring with its retry armed, so this call must return early. Counting it
  // as another attempt would raise the next delay from 1 s to 2 s.
  engine.failInput(input, "gone again");
  EXPECT_EQ(h.events.size(), events);
  EXPECT_EQ(logs.lines().size(), lines);
  EXPECT_EQ(input.retryAttempt, 1);
  EXPECT_EQ(logs.count(LogLevel::WARNING, "Input a failed: gone — Preview/Program keep running"),
            1);
}

// A capture device that fails to open is looked up in a fresh device scan
// before it is opened again; a device no longer listed is not opened.
TEST_F(ProductionInputs, AReopenedCaptureDeviceIsLookedUpAgain) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  test::LogCapture logs;
  auto record = h.input("cam", InputSource::kCapture);
  record->source.device.id = "/dev/video-gone";
  record->source.device.name = "Gone Camera";
  record->source.device.backend = "platform";
  // The record moves into the engine here, so the test reads it back through find(). The open
  // fails within this call, and the error state is there without any pumping.
  engine.addInput(std::move(record));
  const ProductionEngine::Input& input = *engine.find("cam");
  EXPECT_EQ(input.state, "error");
  EXPECT_EQ(input.error,
            "Couldn't open \"Gone Camera\": No device or mode to capture \"Gone Camera\" in "
            "— trying again in 1 s");
  int startFailures = 0;
  for (const auto& line : logs.lines()) {
    if (line.message.rfind("Source pipeline ", 0) != 0) continue;
    // "Source pipeline " is 16 characters long; what follows it in the message is the diagnostics
    // as JSON.
    const Json diagnostics = Json::parse(line.message.substr(16));
    EXPECT_EQ(diagnostics["result"], "start-failed");
    EXPECT_EQ(diagnostics["stage"], "pipeline-creation");
    EXPECT_EQ(diagnostics["type"], "camera");
    EXPECT_EQ(diagnostics["error"]["code"], "BAD_REQUEST");
    ++startFailures;
  }
  EXPECT_EQ(startFailures, 1);

  // The 1 s retry has to fire and its device scan has to finish before this message appears. It
  // counts as the second failure, so the next delay is 2 s.
  ASSERT_TRUE(pumpUntil([&] { return input.error.find("is not connected") != std::string::npos; }));
  EXPECT_EQ(input.error, "\"Gone Camera\" is not connected — trying again in 2 s");
  EXPECT_EQ(input.restarts, 1);
  EXPECT_EQ(input.scanGeneration, 1u);
  EXPECT_FALSE(input.scanning);
  EXPECT_EQ(input.pipeline, nullptr);
}

// Production failing after Program's first frame, and no backend left to
// rebuild it on: live inputs show why; once Program runs again they are live
// again without being reopened.
TEST_F(ProductionInputs, ProductionsFailureShowsOnInputsUntilProgramRunsAgain) {
  Harness h;
  ProductionEngine& engine = *h.engine;
  ProductionEngine::Input& input = addLive(h, "a");
  // Kept only to compare addresses later; it is never dereferenced.
  const InputPipeline* pipeline = input.pipeline.get();
  ASSERT_TRUE(pumpUntil([&] { return engine.programFlowing(); }));

  {
    // In force until the end of this block. Both mixers have to be missing when the error is
    // handled, or production would be rebuilt on the other backend and the input would stay live.
    test::WithoutElements missing({"glvideomixer", "compositor"});
    GstElement* compositor =
        gst_bin_get_by_name(GST_BIN(engine.productionPipeline()->pipeline), "program-compositor");
    ASSERT_NE(compositor, nullptr);
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "boom");
    // Posting hands the message over to GStreamer, which holds its own copy of the error, so the
    // test still frees `error` and drops the reference that the lookup by name gave it.
    gst_element_post_message(compositor,
                             gst_message_new_error(GST_OBJECT(compositor), error, "test"));
    g_error_free(error);
    gst_object_unref(compositor);

    ASSERT_TRUE(pumpUntil([&] { return input.state == "error"; }));
    // Compares the beginning only, because the text in parentheses depends on the cause.
    EXPECT_EQ(input.error.rfind("The media engine could not start Preview/Program (", 0), 0u)
        << input.error;
    EXPECT_EQ(engine.productionPipeline(), nullptr);
    EXPECT_EQ(engine.failedBackends().size(), 2u);
  }

  ASSERT_TRUE(pumpUntil([&] { return input.state == "live"; }));
  EXPECT_TRUE(engine.programFlowing());
  EXPECT_EQ(input.pipeline.get(), pipeline) << "not reopened";
  EXPECT_EQ(input.restarts, 0);
  // Backs up the pointer comparison, since a new pipeline could be allocated at the old address:
  // callbacks for "input:a" were requested once, when it was first opened.
  EXPECT_EQ(std::count(h.requestedIds.begin(), h.requestedIds.end(), "input:a"), 1);
  std::vector<std::string> states;
  for (const Json& event : stateEvents(h, "a")) states.push_back(event["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"live", "error", "live"}));
}

}  // namespace
}  // namespace tolvan

// The pipeline events made from a managed pipeline's callbacks.
#include "engine/PipelineEvents.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/GstTest.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::pumpUntil;

// The callbacks keep a pointer to the sink, so it must outlive the pipelines that use them and
// stay at one address. The tests declare it before their pipelines, which are therefore destroyed
// first.
struct RecordingSink {
  std::vector<std::pair<std::string, Json>> events;
  int restartHooks = 0;
  // What the hook saw: how many events had been sent when it ran.
  std::vector<size_t> eventsAtHook;

  // Callbacks made for different ids append to the same list, so events of several pipelines stay
  // in order of arrival and are told apart by their "pipelineId".
  ManagedPipeline::Callbacks callbacksFor(const std::string& id) {
    return pipelineEventCallbacks(
        [this](const std::string& event, Json data) { events.emplace_back(event, std::move(data)); },
        [this] {
          ++restartHooks;
          // The count is taken before the restart event is appended, so it shows which of the two
          // came first.
          eventsAtHook.push_back(events.size());
        },
        id);
  }
};

class PipelineEventsTest : public test::GstTest {};

TEST(PipelineEvents, EachCallbackSendsItsEvent) {
  RecordingSink sink;
  auto c = sink.callbacksFor("cam-1");
  // The new state comes first, then the previous one. The empty reason is expected as null in the
  // event, not as "".
  c.onStateChanged(PipelineState::PLAYING, PipelineState::PAUSED, "");
  c.onStateChanged(PipelineState::STOPPING, PipelineState::PLAYING, "end of stream");
  c.onError(PipelineError{"RESOURCE_ERROR", "Device gone", "src", "/GstPipeline:cam-1/X:src",
                          "debug text", true});
  c.onWarning("sink", "running late");
  // The record carries its own "pipelineId" and is expected to go out unchanged.
  const Json record = {{"pipelineId", "cam-1"}, {"fps", 29.97}, {"frames", 12}};
  c.onStats(record);
  c.onRestartRequired("pipeline cam-1 did not stop");

  const std::vector<std::pair<std::string, Json>> expected = {
      {"pipeline.stateChanged",
       {{"pipelineId", "cam-1"}, {"state", "playing"}, {"previous", "paused"}, {"reason", nullptr}}},
      {"pipeline.stateChanged",
       {{"pipelineId", "cam-1"},
        {"state", "stopping"},
        {"previous", "playing"},
        {"reason", "end of stream"}}},
      {"pipeline.error",
       {{"pipelineId", "cam-1"},
        {"code", "RESOURCE_ERROR"},
        {"message", "Device gone"},
        {"element", "src"},
        {"debug", "debug text"},
        {"recoverable", true}}},
      {"pipeline.warning", {{"pipelineId", "cam-1"}, {"element", "sink"}, {"message", "running late"}}},
      {"pipeline.stats", record},
      {"engine.restartRequired",
       {{"reason", "pipeline cam-1 did not stop"}, {"pipelineId", "cam-1"}}},
  };
  // Compares order and whole objects, so an extra key fails too: the error's path, given above,
  // must not appear in its event.
  EXPECT_EQ(sink.events, expected);
  // The runtime's flag is set before the event goes out.
  EXPECT_EQ(sink.restartHooks, 1);
  // Two state changes, the error, the warning and the stats make 5; a hook run after its own event
  // would have seen 6.
  EXPECT_EQ(sink.eventsAtHook, std::vector<size_t>{5});
}

TEST_F(PipelineEventsTest, RealPipelinesReportUnderTheirOwnIds) {
  RecordingSink sink;
  std::vector<std::unique_ptr<ManagedPipeline>> pipelines;
  for (const char* id : {"clip-a", "clip-b"}) {
    auto p = std::make_unique<ManagedPipeline>(id, "test", sink.callbacksFor(id));
    p->setState(PipelineState::INITIALIZING, "");
    PipelineError error;
    GstElement* src = p->add("videotestsrc", "src", error);
    // The stream ends by itself after three buffers, which takes the pipeline to stopped without a
    // stop call.
    g_object_set(src, "num-buffers", 3, nullptr);
    GstElement* out = p->add("fakesink", "sink", error);
    ASSERT_TRUE(p->link(src, out, error));
    ASSERT_TRUE(p->start(error, false));
    pipelines.push_back(std::move(p));
  }
  ASSERT_TRUE(pumpUntil([&] {
    return pipelines[0]->state == PipelineState::STOPPED &&
           pipelines[1]->state == PipelineState::STOPPED;
  }));
  for (const char* id : {"clip-a", "clip-b"}) {
    SCOPED_TRACE(id);
    std::vector<Json> mine;
    for (const auto& [event, data] : sink.events) {
      ASSERT_EQ(event, "pipeline.stateChanged");
      // Both pipelines run at once and their events may interleave; only the order within one id
      // is checked.
      if (data["pipelineId"] == id) mine.push_back(data);
    }
    const std::vector<std::pair<const char*, Json>> expected = {
        {"initializing", nullptr}, {"ready", nullptr},           {"paused", nullptr},
        {"playing", nullptr},      {"stopping", "end of stream"}, {"stopped", "end of stream"},
    };
    ASSERT_EQ(mine.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(mine[i]["state"], expected[i].first);
      EXPECT_EQ(mine[i]["reason"], expected[i].second);
      // Each event must continue from the one before: at i = 3 the state is "playing" and the
      // previous one "paused".
      EXPECT_EQ(mine[i]["previous"], i == 0 ? "created" : expected[i - 1].first);
    }
  }
}

TEST_F(PipelineEventsTest, ARunTimeErrorSendsTheStateChangeThenTheError) {
  RecordingSink sink;
  ManagedPipeline p("failing", "test", sink.callbacksFor("failing"));
  PipelineError error;
  GstElement* src = p.add("videotestsrc", "src", error);
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* out = p.add("fakesink", "sink", error);
  ASSERT_TRUE(p.link(src, out, error));
  ASSERT_TRUE(p.start(error, false));
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));
  // Drops the start-up events, so that index 0 is the state change the error causes.
  sink.events.clear();
  // The call takes ownership of both strings, hence the copies. It only posts a message on the
  // bus; the events follow once the loop is pumped.
  gst_element_message_full(out, GST_MESSAGE_ERROR, GST_CORE_ERROR, GST_CORE_ERROR_FAILED,
                           g_strdup("sink broke"), g_strdup("details"), __FILE__, "test",
                           __LINE__);
  ASSERT_TRUE(pumpUntil([&] { return sink.events.size() >= 2; }));
  EXPECT_EQ(sink.events[0].first, "pipeline.stateChanged");
  EXPECT_EQ(sink.events[0].second["state"], "error");
  EXPECT_EQ(sink.events[0].second["previous"], "playing");
  EXPECT_EQ(sink.events[0].second["reason"], "sink broke");
  EXPECT_EQ(sink.events[1].first, "pipeline.error");
  const Json& data = sink.events[1].second;
  // The six are pipelineId, code, message, element, debug and recoverable.
  EXPECT_EQ(data.size(), 6u);
  EXPECT_FALSE(data.contains("path"));
  EXPECT_EQ(data["code"], "CORE_ERROR");
  EXPECT_EQ(data["element"], "sink");
  EXPECT_EQ(data["recoverable"], true);
  // GStreamer puts the source position and element path around the debug text, so it is searched
  // for, not compared whole.
  EXPECT_NE(data["debug"].get<std::string>().find("details"), std::string::npos);
  // Teardown may go on after the error was reported; the test waits until none is in flight before
  // it ends.
  EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
}

}  // namespace
}  // namespace tolvan

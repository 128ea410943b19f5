// Bounded and asynchronous teardown of a managed pipeline, with a sink that
// can block its stop like a stuck device driver.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gst/ManagedPipeline.h"
#include "support/CallbackRecorder.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::CallbackRecorder;
using test::LogCapture;
using test::pumpUntil;

// Stops pipelines whose sink can delay or refuse its stop, and checks the state, log, callbacks
// and restart requests that result. buildAndPlay() brings a pipeline to PLAYING, a test then ends
// it by stop(), stopAsync(), releaseAsync() or destruction, and pumpUntil() runs the main loop on
// which asynchronous completions arrive. A sink left stuck has to be let go with release(), or its
// teardown thread would outlast the test. The count of teardowns in flight is static and shared by
// the pipelines, so TearDown() waits for zero and a test can expect exact counts.
class ManagedPipelineTeardownTest : public test::GstTest {
 protected:
  void TearDown() override {
    // Every teardown thread a test started has ended before the next test.
    EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  }
};

// Must match the logged line character for character, since the tests count exact matches. After
// the "[id] " prefix the text is the same as that of the restart request, so a change of wording
// has to be made in both places.
std::string stuckLine(const std::string& id) {
  return "[" + id + "] pipeline " + id +
         " did not stop within 3 s (a device driver is stuck); restart the media engine to "
         "release it";
}

// videotestsrc (live) ! tolvanstallsink name=sink, playing.
GstElement* buildAndPlay(ManagedPipeline& p, guint stopDelayMs = 0, guint refuseNull = 0) {
  PipelineError error;
  GstElement* src = p.add("videotestsrc", "src", error);
  // A live source produces pictures at clock pace, so the pipeline is still running when a test
  // stops it.
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* sink = p.add("tolvanstallsink", "sink", error);
  // With the defaults of 0 the sink neither delays nor refuses its stop. Both values are set
  // before the start so that they hold for whichever stop comes first.
  g_object_set(sink, "stop-delay-ms", stopDelayMs, "refuse-null", refuseNull, nullptr);
  EXPECT_TRUE(p.link(src, sink, error));
  EXPECT_TRUE(p.start(error, false)) << error.message;
  // start() returning true does not mean PLAYING yet; p.state gets there while the main loop runs,
  // so the helper has to pump.
  EXPECT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));
  // The pipeline owns the sink. A test that needs the pointer independently of the pipeline takes
  // its own reference.
  return sink;
}

// Lets a stalled sink finish its stop and waits until it has.
void release(GstElement* sink) {
  // Works on a stop already under way: a sink told to take 60000 ms gets to NULL soon after the
  // delay drops to 0.
  g_object_set(sink, "stop-delay-ms", 0u, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return GST_STATE(sink) == GST_STATE_NULL; }));
}

TEST_F(ManagedPipelineTeardownTest, StopReachesNullWithoutAStuckMessage) {
  LogCapture logs;
  // Declared before the pipeline, so destroyed after it: the callbacks handed to p record into
  // rec.
  CallbackRecorder rec;
  ManagedPipeline p("quick", "test", rec.callbacks());
  buildAndPlay(p);
  // stop() is synchronous, so the checks below follow without pumping the main loop.
  p.stop("done");
  EXPECT_EQ(p.state, PipelineState::STOPPED);
  EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  EXPECT_TRUE(rec.restartRequests.empty());
  EXPECT_EQ(logs.count(LogLevel::ERROR, stuckLine("quick")), 0);
}

TEST_F(ManagedPipelineTeardownTest, AStuckStopReturnsAfterItsBoundAndAsksForOneRestart) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("stuck-sync", "test", rec.callbacks());
  // 60000 ms is twenty times the 3 s bound, so it is the bound that ends the wait and not the
  // sink.
  GstElement* sink = buildAndPlay(p, 60000);
  // Keeps the sink valid for the state check and release() below, whatever the pipeline does with
  // its own reference.
  gst_object_ref(sink);

  p.stop("engine shutting down");
  // p.state says STOPPED although the sink has not reached NULL, as checked further down: after a
  // timeout the two differ.
  EXPECT_EQ(p.state, PipelineState::STOPPED);
  EXPECT_EQ(rec.transitions.back().reason, "engine shutting down");
  EXPECT_EQ(logs.count(LogLevel::ERROR, stuckLine("stuck-sync")), 1);
  ASSERT_EQ(rec.restartRequests.size(), 1u);
  EXPECT_EQ(rec.restartRequests[0],
            "pipeline stuck-sync did not stop within 3 s (a device driver is stuck); restart the "
            "media engine to release it");
  // Still stuck: the stop goes on in the background, and no further stop
  // or the destructor starts another or waits again.
  EXPECT_NE(GST_STATE(sink), GST_STATE_NULL);
  bool done = false;
  // The pipeline counts as stopped already, so the callback runs inside this call, with true. Here
  // true does not mean that the sink has let go.
  p.stopAsync("again", [&](bool ok) { done = ok; });
  EXPECT_TRUE(done);
  release(sink);
  gst_object_unref(sink);
  // The sink's late finish adds no second request.
  EXPECT_EQ(rec.restartRequests.size(), 1u);
}

TEST_F(ManagedPipelineTeardownTest, AStuckAsyncStopAnnouncesItselfThenCompletesWithFalse) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("stuck-async", "test", rec.callbacks());
  GstElement* sink = buildAndPlay(p, 60000);
  gst_object_ref(sink);

  std::vector<std::string> order;
  std::vector<bool> results;
  // The callback records p.state at the moment it runs, which shows that STOPPED was set before
  // the completion was reported.
  p.stopAsync("retire", [&](bool ok) {
    order.push_back("done:" + std::string(toString(p.state)));
    results.push_back(ok);
  });
  EXPECT_EQ(p.state, PipelineState::STOPPING);
  // Exactly 1 holds because each earlier test waited in TearDown() for its own threads.
  EXPECT_EQ(ManagedPipeline::asyncTeardownsInFlight(), 1u);
  // describe() has to stay usable while another thread is taking the pipeline down.
  EXPECT_TRUE(p.describe()["stats"].contains("pipelineId"));
  // Returns after about 3 s, when the deadline fires on the main loop; the sink itself is still
  // blocked.
  ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(order, std::vector<std::string>{"done:stopped"});
  EXPECT_EQ(logs.count(LogLevel::ERROR, stuckLine("stuck-async")), 1);
  // An assertion that ends the test, because the check below reads the last two entries of
  // rec.order.
  ASSERT_EQ(rec.restartRequests.size(), 1u);
  // The restart request came before the state reached "stopped".
  EXPECT_EQ(std::vector<std::string>(rec.order.end() - 2, rec.order.end()),
            (std::vector<std::string>{"restart", "state"}));
  // The thread is still at work and is counted until it ends.
  EXPECT_EQ(ManagedPipeline::asyncTeardownsInFlight(), 1u);
  release(sink);
  EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  gst_object_unref(sink);
  EXPECT_EQ(rec.restartRequests.size(), 1u);
  // The thread's real end, after the deadline has already answered false, must not call the
  // callback a second time.
  EXPECT_EQ(results.size(), 1u);
}

// The main loop held up past the bound (a long build, another pipeline's
// bounded stop) comes to the deadline only after the thread has ended: that
// teardown finished in time and is not reported stuck.
TEST_F(ManagedPipelineTeardownTest, ADeadlineReachedLateFindsTheTeardownFinished) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("late-loop", "test", rec.callbacks());
  buildAndPlay(p);
  std::vector<bool> results;
  const auto begun = std::chrono::steady_clock::now();
  p.stopAsync("retire", [&](bool ok) { results.push_back(ok); });
  // True while the thread runs or fewer than 3500 ms have passed. A thread that ends after 50 ms
  // still leaves the loop held until 3500 ms, which is 500 ms past the 3 s bound.
  const auto held = [&] {
    return ManagedPipeline::asyncTeardownsInFlight() > 0 ||
           std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(3500);
  };
  // Sleeping instead of pumping is the point: neither the deadline nor the completion can be
  // handled meanwhile. The 60 s cap turns a thread that hangs into a failed assertion below rather
  // than an endless loop.
  while (held() && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ManagedPipeline::asyncTeardownsInFlight(), 0u);
  // Both the deadline and the thread's end are due now; the deadline was
  // queued first.
  ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }));
  // The condition is never true, so this pumps for the full 100 ms. It lets whichever of the two
  // events is left run too, and a second completion or a late stuck report would then show.
  pumpUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(p.state, PipelineState::STOPPED);
  EXPECT_TRUE(rec.restartRequests.empty());
  EXPECT_EQ(logs.count(LogLevel::ERROR, stuckLine("late-loop")), 0);
}

TEST_F(ManagedPipelineTeardownTest, AsyncStopsCompleteInOrderOnALaterIteration) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("async", "test", rec.callbacks());
  buildAndPlay(p);
  std::vector<std::string> events;
  p.stopAsync("first", [&](bool ok) {
    events.push_back(std::string("first:") + (ok ? "true" : "false") + ":" + toString(p.state));
  });
  // Joins the teardown that "first" began: both callbacks run, in call order, but there is one
  // STOPPED transition and it carries the first reason.
  p.stopAsync("second", [&](bool ok) {
    events.push_back(std::string("second:") + (ok ? "true" : "false") + ":" + toString(p.state));
  });
  // Nothing has pumped the main loop yet, so a callback that ran inside stopAsync() would show
  // here.
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"first:true:stopped", "second:true:stopped"}));
  int stopped = 0;
  for (const auto& t : rec.transitions) stopped += t.state == PipelineState::STOPPED ? 1 : 0;
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(rec.transitions.back().reason, "first");
  EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  EXPECT_EQ(logs.count(LogLevel::ERROR, stuckLine("async")), 0);

  // With nothing in flight any more, a further stop completes at once.
  bool third = false;
  // No pumping before the check: this callback runs inside the call, unlike the two above.
  p.stopAsync("third", [&](bool ok) { third = ok; });
  EXPECT_TRUE(third);
}

TEST_F(ManagedPipelineTeardownTest, AsyncStopAfterAFailureFollowsThatTeardown) {
  CallbackRecorder rec;
  ManagedPipeline p("failed", "test", rec.callbacks());
  buildAndPlay(p);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p.pipeline), "src");
  // GStreamer takes ownership of the text, hence the g_strdup().
  gst_element_message_full(src, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
                           g_strdup("unplugged"), nullptr, __FILE__, "test", __LINE__);
  gst_object_unref(src);
  // Handle the error, but not the teardown's completion.
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::ERROR; }));
  // Taken once ERROR is recorded, so that the later comparison shows the stop adding neither
  // STOPPING nor STOPPED.
  const size_t transitions = rec.transitions.size();
  std::vector<bool> results;
  // The failure has already begun a teardown. This stop waits for that one and reports its result,
  // while the state stays ERROR.
  p.stopAsync("retire", [&](bool ok) { results.push_back(ok); });
  EXPECT_TRUE(pumpUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(p.state, PipelineState::ERROR);
  EXPECT_EQ(rec.transitions.size(), transitions);
  p.stopAsync("again", [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
}

TEST_F(ManagedPipelineTeardownTest, ADestroyedPipelineStillCompletesItsStopButDropsQueuedOnes) {
  CallbackRecorder rec;
  auto p = std::make_unique<ManagedPipeline>("destroyed", "test", rec.callbacks());
  buildAndPlay(*p);
  std::vector<std::string> events;
  p->stopAsync("first", [&](bool ok) { events.push_back(ok ? "first:true" : "first:false"); });
  p->stopAsync("queued", [&](bool) { events.push_back("queued"); });
  // Read after both stops were asked for, so it covers what they reported; destruction must add
  // nothing.
  const size_t transitions = rec.transitions.size();
  // Destroys the object with its teardown pending. The completion of "first" still arrives, while
  // the callback queued behind it is dropped without being called.
  p.reset();
  ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
  EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  EXPECT_EQ(events, std::vector<std::string>{"first:true"});
  EXPECT_EQ(rec.transitions.size(), transitions);
}

TEST_F(ManagedPipelineTeardownTest, ReleaseDestroysThePipelineOnTheMainLoopAfterItsThreadEnds) {
  struct Witness {
    std::thread::id destroyedOn;
    // 99 differs from the expected 0, so the later check passes only if the deleter ran and stored
    // the real count.
    size_t inFlightAtDestruction = 99;
    bool destroyed = false;
  } witness;
  // Destroyed with the pipeline's callbacks.
  auto sentinel = std::shared_ptr<int>(new int(0), [&witness](int* v) {
    witness.destroyed = true;
    witness.destroyedOn = std::this_thread::get_id();
    witness.inFlightAtDestruction = ManagedPipeline::asyncTeardownsInFlight();
    delete v;
  });
  ManagedPipeline::Callbacks callbacks;
  callbacks.onStats = [sentinel](const Json&) {};
  // Leaves the copy held by the onStats lambda as the last one, so the deleter runs exactly when
  // the pipeline's callbacks are destroyed.
  sentinel.reset();

  auto p = std::make_unique<ManagedPipeline>("released", "test", std::move(callbacks));
  GstElement* sink = buildAndPlay(*p, 300);  // a stop that takes a while
  // Keeps the bin, and through it the sink, alive after the ManagedPipeline is gone, so that both
  // states can still be read.
  GstElement* gstPipeline = GST_ELEMENT(gst_object_ref(p->pipeline));
  ManagedPipeline::releaseAsync(std::move(p), "released");
  EXPECT_FALSE(witness.destroyed);
  ASSERT_TRUE(pumpUntil([&] { return witness.destroyed; }));
  // The test thread is the one pumping the main loop, so equal ids mean the object was not
  // destroyed on the teardown thread.
  EXPECT_EQ(witness.destroyedOn, std::this_thread::get_id());
  EXPECT_EQ(witness.inFlightAtDestruction, 0u);
  EXPECT_EQ(GST_STATE(gstPipeline), GST_STATE_NULL);
  EXPECT_EQ(GST_STATE(sink), GST_STATE_NULL);
  gst_object_unref(gstPipeline);

  // A null pointer does nothing; a pipeline stopped already goes at once.
  ManagedPipeline::releaseAsync(nullptr, "nothing");
  bool destroyed = false;
  auto marker = std::shared_ptr<int>(new int(0), [&destroyed](int* v) {
    destroyed = true;
    delete v;
  });
  ManagedPipeline::Callbacks more;
  more.onStats = [marker](const Json&) {};
  marker.reset();
  auto stopped = std::make_unique<ManagedPipeline>("stopped", "test", std::move(more));
  stopped->stop("before");
  // Nothing is left to wait for, so the pipeline is destroyed inside this call and the check needs
  // no pumping.
  ManagedPipeline::releaseAsync(std::move(stopped), "released");
  EXPECT_TRUE(destroyed);
}

TEST_F(ManagedPipelineTeardownTest, AnElementRefusingToStopIsStoppedOnItsOwn) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("refusing", "test", rec.callbacks());
  // The sink refuses the stop made through the pipeline, yet it must end in NULL once it is
  // stopped by itself.
  GstElement* sink = buildAndPlay(p, 0, 1);
  p.stop("done");
  EXPECT_EQ(logs.count(LogLevel::WARNING,
                       "[refusing] an element refused to stop — stopping each element on its own"),
            1);
  EXPECT_EQ(GST_STATE(sink), GST_STATE_NULL);
  EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  EXPECT_TRUE(rec.restartRequests.empty());
  EXPECT_EQ(p.state, PipelineState::STOPPED);
}

TEST_F(ManagedPipelineTeardownTest, DestroyingARunningPipelineStopsIt) {
  CallbackRecorder rec;
  auto p = std::make_unique<ManagedPipeline>("dropped", "test", rec.callbacks());
  buildAndPlay(*p);
  GstElement* gstPipeline = GST_ELEMENT(gst_object_ref(p->pipeline));
  const size_t transitions = rec.transitions.size();
  // The destructor waits for the stop, since NULL is checked without pumping, and it reports no
  // transition to callbacks whose owner is letting go.
  p.reset();
  EXPECT_EQ(GST_STATE(gstPipeline), GST_STATE_NULL);
  EXPECT_EQ(rec.transitions.size(), transitions);
  gst_object_unref(gstPipeline);
}

}  // namespace
}  // namespace tolvan

// Building, states and bus messages of a managed pipeline, on real pipelines.
#include "gst/ManagedPipeline.h"

#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/CallbackRecorder.h"
#include "support/GstTest.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::CallbackRecorder;
using test::LogCapture;
using test::pumpUntil;

// Builds real GStreamer pipelines through ManagedPipeline and checks what each step reports.
// Elements are added and linked first, then start() sets the pipeline going, and from there its
// state, errors and warnings come from bus messages handled on the main loop, so tests call
// pumpUntil() before looking at them. Failures while building or starting come back in a
// PipelineError argument, whereas failures at run time arrive through callbacks. CallbackRecorder
// keeps the callbacks in order, and LogCapture holds the log lines to compare.
class ManagedPipelineTest : public test::GstTest {};

// A failed add is recorded but does not end the test, so null can come back. The pipeline owns the
// element that is returned.
GstElement* mustAdd(ManagedPipeline& p, const char* factory, const char* name) {
  PipelineError error;
  GstElement* element = p.add(factory, name, error);
  EXPECT_NE(element, nullptr) << factory << ": " << error.message;
  return element;
}

// videotestsrc (live) ! identity name=proc ! fakesink name=sink
void buildLiveChain(ManagedPipeline& p) {
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  g_object_set(src, "is-live", TRUE, nullptr);
  GstElement* proc = mustAdd(p, "identity", "proc");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  PipelineError error;
  // ASSERT_TRUE leaves just this helper when it fails; the calling test goes on with a pipeline
  // that is partly linked.
  ASSERT_TRUE(p.link(src, proc, error));
  ASSERT_TRUE(p.link(proc, sink, error));
}

void startAndWaitPlaying(ManagedPipeline& p) {
  PipelineError error;
  ASSERT_TRUE(p.start(error, false)) << error.message;
  // The state changes while bus messages are handled, so PLAYING cannot be expected straight after
  // start(). As above, a failure here returns to the test and does not end it.
  ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::PLAYING; }));
}

// Gives back a borrowed pointer, valid as long as the element stays in the bin, or null when no
// element has that name. The lookup returns a new reference, which is dropped here so that callers
// have nothing to release.
GstElement* child(ManagedPipeline& p, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(p.pipeline), name);
  if (element) gst_object_unref(element);  // the bin keeps it
  return element;
}

void postError(GstElement* from, GQuark domain, gint code, const char* text, const char* debug) {
  // Posts the error as the element itself would, so it takes the ordinary way over the bus. Both
  // strings are copied because GStreamer takes ownership of them and frees them.
  gst_element_message_full(from, GST_MESSAGE_ERROR, domain, code, g_strdup(text), g_strdup(debug),
                           __FILE__, "postError", __LINE__);
}

TEST(PipelineStateNames, NamesEveryStateAndCreatedOutOfRange) {
  const struct {
    PipelineState state;
    const char* name;
  } cases[] = {
      {PipelineState::CREATED, "created"},   {PipelineState::INITIALIZING, "initializing"},
      {PipelineState::READY, "ready"},       {PipelineState::PAUSED, "paused"},
      {PipelineState::PLAYING, "playing"},   {PipelineState::STOPPING, "stopping"},
      {PipelineState::STOPPED, "stopped"},   {PipelineState::ERROR, "error"},
      {static_cast<PipelineState>(8), "created"}, {static_cast<PipelineState>(-1), "created"},
  };
  // The last two cases cast numbers that match no state, 8 and -1, and expect the fallback name
  // "created" rather than null.
  for (const auto& c : cases) EXPECT_STREQ(toString(c.state), c.name);
}

TEST_F(ManagedPipelineTest, ConstructionNamesThePipelineAndUsesTheSystemClock) {
  // Empty callbacks are allowed: a pipeline can be built with nobody listening.
  ManagedPipeline p("cam-1", "input", {});
  EXPECT_EQ(p.state, PipelineState::CREATED);
  // Returns a copy, which the caller has to free.
  gchar* name = gst_object_get_name(GST_OBJECT(p.pipeline));
  EXPECT_STREQ(name, "cam-1");
  g_free(name);
  GstClock* used = gst_pipeline_get_clock(GST_PIPELINE(p.pipeline));
  GstClock* system = gst_system_clock_obtain();
  // The system clock is a single shared object, so comparing pointers is enough. Both calls return
  // a reference, and each is dropped below.
  EXPECT_EQ(used, system);
  gst_object_unref(used);
  gst_object_unref(system);
}

TEST_F(ManagedPipelineTest, AddReportsAMissingElement) {
  const struct {
    const char* name;
    const char* element;
  } cases[] = {{"decoder", "decoder"}, {nullptr, ""}};
  // Without a name the error's element is the empty string, not the factory name; the factory
  // appears in the message in both cases.
  for (const auto& c : cases) {
    ManagedPipeline p("build", "test", {});
    PipelineError error;
    EXPECT_EQ(p.add("tolvannosuchelement", c.name, error), nullptr);
    EXPECT_EQ(error.code, "ELEMENT_MISSING");
    EXPECT_EQ(error.message, "GStreamer element 'tolvannosuchelement' is not available");
    EXPECT_EQ(error.element, c.element);
    EXPECT_EQ(error.path, "");
    EXPECT_EQ(error.debug, "");
    EXPECT_FALSE(error.recoverable);
  }
}

TEST_F(ManagedPipelineTest, AddRefusesANameAlreadyUsedAndReturnsNoElement) {
  ManagedPipeline p("build", "test", {});
  GstElement* first = mustAdd(p, "fakesink", "sink");
  PipelineError error;
  // The factory exists, so this gets past the ELEMENT_MISSING check and fails on joining the bin.
  // The caller gets null and has no element to clean up.
  EXPECT_EQ(p.add("identity", "sink", error), nullptr);
  EXPECT_EQ(error.code, "LINK_FAILED");
  EXPECT_EQ(error.message, "Could not add sink to the pipeline: the name is already used");
  EXPECT_EQ(error.element, "sink");
  EXPECT_EQ(error.path, "");
  EXPECT_FALSE(error.recoverable);
  // The first element is untouched and still the pipeline's.
  EXPECT_EQ(child(p, "sink"), first);
  // The type tells the two apart: had the identity replaced the first element under the same name,
  // this would not be GstFakeSink.
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(first), "GstFakeSink");
  // A GStreamer-chosen name never clashes.
  EXPECT_NE(p.add("identity", nullptr, error), nullptr);
}

TEST_F(ManagedPipelineTest, LinkFailuresNameBothElements) {
  ManagedPipeline p("build", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  PipelineError error;
  // Links the wrong way round: a fakesink has no output and videotestsrc no input. The error names
  // the second argument, src, as its element, while the message holds both.
  EXPECT_FALSE(p.link(sink, src, error));
  EXPECT_EQ(error.code, "LINK_FAILED");
  EXPECT_EQ(error.message, "Could not link sink to src");
  EXPECT_EQ(error.element, "src");
  EXPECT_FALSE(error.recoverable);
  PipelineError fresh;
  // A refused link leaves both elements usable, so the right order still works on the same pair.
  EXPECT_TRUE(p.link(src, sink, fresh));
}

TEST_F(ManagedPipelineTest, LinkToPadReportsGStreamersLinkResult) {
  ManagedPipeline p("build", "test", {});
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  GstElement* other = mustAdd(p, "videotestsrc", "other");
  // A fakesink has no source pad to offer, which is reported as "no common format".
  GstElement* lonely = mustAdd(p, "fakesink", "lonely");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  // The order matters. "lonely" fails and leaves the pad free, "src" then takes it, and so "other"
  // finds it linked already. Moving "other" before "src" would make it succeed.
  const struct {
    GstElement* element;
    bool ok;
    const char* message;
  } cases[] = {
      {lonely, false, "Could not link lonely to pad sink (no common format)"},
      {src, true, ""},
      {other, false, "Could not link other to pad sink (was linked)"},
  };
  for (const auto& c : cases) {
    PipelineError error;
    EXPECT_EQ(p.linkToPad(c.element, pad, error), c.ok) << c.message;
    if (c.ok) continue;
    EXPECT_EQ(error.code, "LINK_FAILED");
    EXPECT_EQ(error.message, c.message);
    // Here the error names the element that was to be linked, not the owner of the pad.
    EXPECT_EQ(error.element, GST_OBJECT_NAME(c.element));
    EXPECT_FALSE(error.recoverable);
  }
  // gst_element_get_static_pad() returned a reference of its own.
  gst_object_unref(pad);
}

// A live pipeline finishes its start on GStreamer's thread once its sink has
// a first picture, and starts whatever joined the bin by then at once. Here
// that happens while the element is being added (from the bin's
// "element-added"), the narrowest window there is: what `configure` sets is
// in place before the element starts, so its appsrc sends a time segment.
TEST_F(ManagedPipelineTest, AnElementJoiningAStartingPipelineStartsAsConfigured) {
  ManagedPipeline p("late-join", "late-join", {});
  GstElement* first = mustAdd(p, "appsrc", "first");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  ASSERT_TRUE(first && sink);
  g_object_set(first, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  // Without sync the sink takes the picture as soon as it comes, so the clock plays no part in
  // when the start finishes.
  g_object_set(sink, "sync", FALSE, nullptr);
  PipelineError error;
  ASSERT_TRUE(p.link(first, sink, error));
  ASSERT_TRUE(p.start(error, false)) << error.message;
  GstState state = GST_STATE_VOID_PENDING;
  GstState pending = GST_STATE_VOID_PENDING;
  // A timeout of 0 just reads the current and pending states without waiting. No picture has been
  // pushed yet, so the sink holds the start open and PLAYING must still be pending.
  gst_element_get_state(p.pipeline, &state, &pending, 0);
  ASSERT_EQ(pending, GST_STATE_PLAYING) << "the start must still be under way";

  struct Finish {
    GstElement* first;
    bool done = false;
  } finish{first};
  // The handler runs on the thread that calls add(), in the middle of that call. The leading +
  // turns the lambda, which captures nothing, into the plain function pointer that G_CALLBACK
  // needs; its data therefore comes in through the finish struct.
  const gulong handler = g_signal_connect(
      p.pipeline, "element-added", G_CALLBACK(+[](GstBin* bin, GstElement*, gpointer data) {
        auto& f = *static_cast<Finish*>(data);
        if (f.done) return;
        // Set before anything else, so that a further element joining the bin does not push a
        // second picture.
        f.done = true;
        GstCaps* caps = gst_caps_from_string("video/x-raw,format=RGBA,width=2,height=2,framerate=30/1");
        g_object_set(f.first, "caps", caps, nullptr);
        gst_caps_unref(caps);
        // One RGBA picture of 2 by 2 pixels at 4 bytes each makes 16 bytes, which must agree with
        // the caps above.
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
        GST_BUFFER_PTS(buffer) = 0;
        // Takes ownership of the buffer, so it is not released here.
        gst_app_src_push_buffer(GST_APP_SRC(f.first), buffer);
        // Holds add() back until the pipeline's own start has finished, for at most 5 s. By then
        // the new element has been started too, so anything add() set on it afterwards would come
        // too late.
        gst_element_get_state(GST_ELEMENT(bin), nullptr, nullptr, 5 * GST_SECOND);
      }),
      &finish);
  // The function passed last must run before the element joins the bin. Setting the format after
  // add() returns would miss the start that the handler above has just let through.
  GstElement* late = p.add("appsrc", "late", error, [](GstElement* element) {
    g_object_set(element, "format", GST_FORMAT_TIME, "is-live", TRUE, nullptr);
  });
  // The handler points at a local struct, so it is removed as soon as its one use is over.
  g_signal_handler_disconnect(p.pipeline, handler);
  ASSERT_NE(late, nullptr) << error.message;
  gst_element_get_state(p.pipeline, &state, &pending, 0);
  ASSERT_EQ(state, GST_STATE_PLAYING);
  gst_element_get_state(late, &state, nullptr, 0);
  ASSERT_EQ(state, GST_STATE_PLAYING) << "the pipeline's own start started the new element";
  // The streaming thread may be updating the segment, so its format is read under the object lock.
  GST_OBJECT_LOCK(late);
  const GstFormat format = GST_BASE_SRC(late)->segment.format;
  GST_OBJECT_UNLOCK(late);
  // An appsrc works in bytes unless told otherwise, so TIME proves that the setting was in place
  // before the start.
  EXPECT_EQ(format, GST_FORMAT_TIME);
  p.teardown();
}

TEST_F(ManagedPipelineTest, ARefusedStartReportsAndLeavesTheStateUnchanged) {
  struct Case {
    const char* what;
    const char* source;
    bool refusingSink;
    std::string message, element, path;
    bool debug;
  };
  // Two ways to fail: a sink that refuses without posting anything, which gives the general
  // message and no element, and a file source with a missing file, whose bus error supplies the
  // message, element, path and debug text. An empty message in a case means that the wording is
  // GStreamer's own.
  const Case cases[] = {
      {"no bus error", "videotestsrc", true, "The pipeline refused to start", "", "", false},
      {"bus error", "filesrc", false, "", "src", "/GstPipeline:start-refused/GstFileSrc:src",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    CallbackRecorder rec;
    ManagedPipeline p("start-refused", "test", rec.callbacks());
    p.setState(PipelineState::INITIALIZING, "");
    GstElement* src = mustAdd(p, c.source, "src");
    if (!c.refusingSink) g_object_set(src, "location", "/nonexistent/tolvan/none.mov", nullptr);
    GstElement* sink = mustAdd(p, c.refusingSink ? "tolvanstallsink" : "fakesink", "sink");
    if (c.refusingSink) g_object_set(sink, "refuse-start", TRUE, nullptr);
    PipelineError error;
    ASSERT_TRUE(p.link(src, sink, error));

    EXPECT_FALSE(p.start(error, false));
    EXPECT_EQ(error.code, "STATE_CHANGE_FAILED");
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message);
    } else {
      // GStreamer's wording can differ between systems, so it only has to be there and differ from
      // the general one.
      EXPECT_FALSE(error.message.empty());
      EXPECT_NE(error.message, "The pipeline refused to start");
    }
    EXPECT_EQ(error.element, c.element);
    EXPECT_EQ(error.path, c.path);
    EXPECT_EQ(error.debug.empty(), !c.debug);
    // Unlike the failures to add or link, a refused start counts as recoverable.
    EXPECT_TRUE(error.recoverable);
    EXPECT_EQ(p.state, PipelineState::INITIALIZING);
    // The one transition is the setState() call above. A refused start is reported through the
    // return value and the error argument, not by a state change, an error callback or a log line,
    // so the caller has to act on it.
    EXPECT_EQ(rec.transitions.size(), 1u);
    EXPECT_TRUE(rec.errors.empty());
    // The elements that did start have been taken back to NULL, although p.state still says
    // INITIALIZING.
    EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST_F(ManagedPipelineTest, StatesFollowThePipelineUpToPlayingThenStop) {
  CallbackRecorder rec;
  ManagedPipeline p("states", "test", rec.callbacks());
  // Set by hand: INITIALIZING comes from whoever builds the pipeline, while the states after it
  // follow the bus.
  p.setState(PipelineState::INITIALIZING, "");
  buildLiveChain(p);
  startAndWaitPlaying(p);
  EXPECT_EQ(rec.stateNames(),
            (std::vector<std::string>{"initializing", "ready", "paused", "playing"}));
  PipelineState previous = PipelineState::CREATED;
  for (const auto& t : rec.transitions) {
    // Each transition must begin where the one before ended, starting from CREATED, so a skipped
    // or repeated report breaks the chain.
    EXPECT_EQ(t.previous, previous);
    EXPECT_EQ(t.reason, "");
    previous = t.state;
  }

  // Setting the current state again does nothing.
  p.setState(PipelineState::PLAYING, "again");
  // Still initializing, ready, paused and playing. The stop below then adds entries 4 and 5, which
  // makes six.
  EXPECT_EQ(rec.transitions.size(), 4u);

  p.stop("done");
  EXPECT_EQ(p.state, PipelineState::STOPPED);
  EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  ASSERT_EQ(rec.transitions.size(), 6u);
  EXPECT_EQ(rec.transitions[4].state, PipelineState::STOPPING);
  EXPECT_EQ(rec.transitions[4].reason, "done");
  EXPECT_EQ(rec.transitions[5].state, PipelineState::STOPPED);
  EXPECT_EQ(rec.transitions[5].previous, PipelineState::STOPPING);
  EXPECT_EQ(rec.transitions[5].reason, "done");
  EXPECT_TRUE(rec.stats.empty());

  // Stopping again changes nothing.
  p.stop("again");
  // A stop of a stopped pipeline makes no callback, so the reason "again" appears nowhere.
  EXPECT_EQ(rec.transitions.size(), 6u);
  EXPECT_EQ(p.state, PipelineState::STOPPED);
}

TEST_F(ManagedPipelineTest, EndOfStreamStopsUnlessAnEosHandlerTakesIt) {
  for (bool handled : {false, true}) {
    SCOPED_TRACE(handled ? "handler" : "default");
    CallbackRecorder rec;
    ManagedPipeline p("eos", "test", rec.callbacks());
    int eosCalls = 0;
    // A handler replaces the default stop: the end of stream is passed to it and the pipeline is
    // left as it is.
    if (handled) p.setEosHandler([&] { ++eosCalls; });
    GstElement* src = mustAdd(p, "videotestsrc", "src");
    // Three pictures and then end of stream, so the run ends by itself.
    g_object_set(src, "num-buffers", 3, nullptr);
    GstElement* sink = mustAdd(p, "fakesink", "sink");
    PipelineError error;
    ASSERT_TRUE(p.link(src, sink, error));
    ASSERT_TRUE(p.start(error, false));
    if (handled) {
      ASSERT_TRUE(pumpUntil([&] { return eosCalls == 1; }));
      EXPECT_EQ(p.state, PipelineState::PLAYING);
      EXPECT_FALSE(rec.reached(PipelineState::STOPPING));
      // Leaves p in PLAYING; its destructor stops it at the end of this round.
      continue;
    }
    ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::STOPPED; }));
    ASSERT_GE(rec.transitions.size(), 2u);
    // How many states come before the stop does not matter here, so the last two transitions are
    // picked from the end.
    const auto& stopping = rec.transitions[rec.transitions.size() - 2];
    const auto& stopped = rec.transitions.back();
    EXPECT_EQ(stopping.state, PipelineState::STOPPING);
    EXPECT_EQ(stopping.reason, "end of stream");
    EXPECT_EQ(stopped.state, PipelineState::STOPPED);
    EXPECT_EQ(stopped.reason, "end of stream");
    EXPECT_EQ(GST_STATE(p.pipeline), GST_STATE_NULL);
  }
}

TEST_F(ManagedPipelineTest, BusErrorsBecomePipelineErrorsByDomain) {
  // One case for each GStreamer error domain, and a GIO error for a domain that is not
  // GStreamer's, which falls back to STREAM_ERROR.
  const struct {
    GQuark domain;
    gint code;
    const char* expected;
  } cases[] = {
      {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, "RESOURCE_ERROR"},
      {GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "CORE_ERROR"},
      {GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, "LIBRARY_ERROR"},
      {GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "STREAM_ERROR"},
      {G_IO_ERROR, G_IO_ERROR_FAILED, "STREAM_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    LogCapture logs;
    CallbackRecorder rec;
    ManagedPipeline p("errors", "test", rec.callbacks());
    buildLiveChain(p);
    startAndWaitPlaying(p);
    // Marks where the start's callbacks end, so the comparison below sees just those caused by the
    // error: the state first, then the error. An error callback that reads the state therefore
    // finds ERROR.
    const size_t before = rec.order.size();
    postError(child(p, "proc"), c.domain, c.code, "boom", "the details");
    ASSERT_TRUE(pumpUntil([&] { return !rec.errors.empty(); }));

    EXPECT_EQ(p.state, PipelineState::ERROR);
    EXPECT_EQ(std::vector<std::string>(rec.order.begin() + before, rec.order.end()),
              (std::vector<std::string>{"state", "error"}));
    EXPECT_EQ(rec.transitions.back().state, PipelineState::ERROR);
    EXPECT_EQ(rec.transitions.back().previous, PipelineState::PLAYING);
    EXPECT_EQ(rec.transitions.back().reason, "boom");
    const PipelineError& e = rec.errors.front();
    EXPECT_EQ(e.code, c.expected);
    EXPECT_EQ(e.message, "boom");
    EXPECT_EQ(e.element, "proc");
    EXPECT_EQ(e.path, "/GstPipeline:errors/GstIdentity:proc");
    // GStreamer puts the source position and element path in front of the debug text, so only part
    // of it can be compared.
    EXPECT_EQ(e.debug.find("the details") != std::string::npos, true) << e.debug;
    EXPECT_TRUE(e.recoverable);
    EXPECT_EQ(logs.count(LogLevel::ERROR, "[errors] " + std::string(c.expected) +
                                              " from proc: boom (" + e.debug + ")"),
              1);
    // Torn down in the background.
    EXPECT_TRUE(pumpUntil([&] { return GST_STATE(p.pipeline) == GST_STATE_NULL; }));
    EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
    // Stopping a failed pipeline changes nothing.
    const size_t calls = rec.order.size();
    // ERROR is final as far as stop() goes: it is not turned into STOPPED and no callback is made.
    p.stop("late");
    EXPECT_EQ(rec.order.size(), calls);
    EXPECT_EQ(p.state, PipelineState::ERROR);
  }
}

TEST_F(ManagedPipelineTest, AFailedNegotiationIsAStreamError) {
  CallbackRecorder rec;
  ManagedPipeline p("negotiation", "test", rec.callbacks());
  GstElement* src = mustAdd(p, "videotestsrc", "src");
  // A capsfilter without caps lets everything through, so the links below succeed.
  GstElement* a = mustAdd(p, "capsfilter", "a");
  GstElement* b = mustAdd(p, "capsfilter", "b");
  GstElement* sink = mustAdd(p, "fakesink", "sink");
  PipelineError error;
  ASSERT_TRUE(p.link(src, a, error));
  ASSERT_TRUE(p.link(a, b, error));
  ASSERT_TRUE(p.link(b, sink, error));
  // Incompatible only once linked, so that negotiation fails at run time.
  GstCaps* i420 = gst_caps_from_string("video/x-raw,format=I420");
  GstCaps* rgb = gst_caps_from_string("video/x-raw,format=RGB");
  // One filter now allows just I420 and the next just RGB. No format satisfies both, and this
  // comes to light when the source negotiates.
  g_object_set(a, "caps", i420, nullptr);
  g_object_set(b, "caps", rgb, nullptr);
  gst_caps_unref(i420);
  gst_caps_unref(rgb);
  ASSERT_TRUE(p.start(error, false));
  ASSERT_TRUE(pumpUntil([&] { return !rec.errors.empty(); }));
  EXPECT_EQ(p.state, PipelineState::ERROR);
  EXPECT_EQ(rec.errors[0].code, "STREAM_ERROR");
  // The error comes from the source, whose streaming stops, and not from the filters that
  // disagree.
  EXPECT_EQ(rec.errors[0].element, "src");
  EXPECT_NE(rec.errors[0].debug.find("not-negotiated"), std::string::npos) << rec.errors[0].debug;
  EXPECT_TRUE(rec.errors[0].recoverable);
}

TEST_F(ManagedPipelineTest, ErrorHooksKeepThePipelineRunningOrStopItInOrder) {
  enum class Hook { Interceptor, Filter, FilterDeclines };
  for (Hook hook : {Hook::Interceptor, Hook::Filter, Hook::FilterDeclines}) {
    SCOPED_TRACE(static_cast<int>(hook));
    LogCapture logs;
    CallbackRecorder rec;
    ManagedPipeline p("hooks", "test", rec.callbacks());
    std::vector<std::string> seen;
    if (hook == Hook::Interceptor) {
      // Returning true claims the error: it is logged as a warning, the state stays PLAYING and
      // the filter is not asked.
      p.setErrorInterceptor([&](const PipelineError& e) {
        seen.push_back("interceptor:" + e.code);
        return true;
      });
      // Would turn the error into a stop if it were asked. The "filter" entry it would add to seen
      // makes a wrong order visible.
      p.setExpectedErrorFilter([&](const PipelineError&) -> std::optional<std::string> {
        seen.push_back("filter");
        return "unexpected";
      });
    } else {
      p.setErrorInterceptor([&](const PipelineError&) {
        seen.push_back("interceptor");
        return false;
      });
      // Asked once the interceptor has returned false. A string makes the error an orderly stop
      // with that string as its reason; nullopt lets it become an ordinary failure.
      p.setExpectedErrorFilter([&, hook](const PipelineError& e) -> std::optional<std::string> {
        seen.push_back("filter:" + e.message);
        if (hook == Hook::Filter) return "source unplugged";
        return std::nullopt;
      });
    }
    buildLiveChain(p);
    startAndWaitPlaying(p);
    postError(child(p, "proc"), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, "gone", "");

    switch (hook) {
      case Hook::Interceptor:
        ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen, (std::vector<std::string>{"interceptor:RESOURCE_ERROR"}));
        EXPECT_EQ(p.state, PipelineState::PLAYING);
        EXPECT_TRUE(rec.errors.empty());
        EXPECT_EQ(logs.count(LogLevel::WARNING,
                             "[hooks] proc: gone (handled; pipeline keeps running)"),
                  1);
        break;
      case Hook::Filter:
        ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::STOPPED; }));
        EXPECT_EQ(seen, (std::vector<std::string>{"interceptor", "filter:gone"}));
        // An expected error goes through STOPPING to STOPPED and does not reach the error
        // callback.
        EXPECT_TRUE(rec.errors.empty());
        EXPECT_EQ(rec.transitions[rec.transitions.size() - 2].state, PipelineState::STOPPING);
        EXPECT_EQ(rec.transitions[rec.transitions.size() - 2].reason, "source unplugged");
        EXPECT_EQ(rec.transitions.back().reason, "source unplugged");
        break;
      case Hook::FilterDeclines:
        ASSERT_TRUE(pumpUntil([&] { return p.state == PipelineState::ERROR; }));
        EXPECT_EQ(seen, (std::vector<std::string>{"interceptor", "filter:gone"}));
        ASSERT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(rec.errors[0].code, "RESOURCE_ERROR");
        break;
    }
  }
  // The declined error started a teardown in the background that may outlive its pipeline object,
  // so it is waited for here.
  EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
}

TEST_F(ManagedPipelineTest, WarningsAreLoggedAndReportedWithoutChangingTheState) {
  LogCapture logs;
  CallbackRecorder rec;
  ManagedPipeline p("warn", "test", rec.callbacks());
  buildLiveChain(p);
  startAndWaitPlaying(p);
  // Sent from the sink so that the element's name in the callback and log can be told from the
  // pipeline's. No debug text is given, and the log line then ends after the message.
  gst_element_message_full(child(p, "sink"), GST_MESSAGE_WARNING, GST_STREAM_ERROR,
                           GST_STREAM_ERROR_FAILED, g_strdup("running late"), nullptr, __FILE__,
                           "test", __LINE__);
  ASSERT_TRUE(pumpUntil([&] { return !rec.warnings.empty(); }));
  EXPECT_EQ(rec.warnings[0], (std::pair<std::string, std::string>{"sink", "running late"}));
  EXPECT_EQ(logs.count(LogLevel::WARNING, "[warn] sink: running late"), 1);
  EXPECT_EQ(p.state, PipelineState::PLAYING);
  EXPECT_TRUE(rec.errors.empty());
}

TEST_F(ManagedPipelineTest, ObserverSeesEveryMessageFirstAndElementMessagesReachTheirHandler) {
  CallbackRecorder rec;
  ManagedPipeline p("observe", "test", rec.callbacks());
  std::vector<std::string> seen;
  p.setBusObserver([&](GstMessage* m) {
    // Other message types are let pass unrecorded, so that seen ends up with exactly two entries.
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) seen.push_back("observer");
    // Each element posts its own state changes as well; p.state follows those of the pipeline, so
    // the others are passed over.
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_STATE_CHANGED &&
        GST_MESSAGE_SRC(m) == GST_OBJECT(p.pipeline)) {
      // Called before the state follows the message.
      GstState next = GST_STATE_VOID_PENDING;
      gst_message_parse_state_changed(m, nullptr, &next, nullptr);
      if (next == GST_STATE_PLAYING) {
        // The message already says PLAYING but p.state does not yet, which shows that the observer
        // runs before the pipeline handles the message itself.
        EXPECT_NE(p.state, PipelineState::PLAYING);
      }
    }
  });
  p.setElementMessageHandler([&](GstMessage* m) {
    seen.push_back(std::string("handler:") + gst_structure_get_name(gst_message_get_structure(m)));
  });
  buildLiveChain(p);
  startAndWaitPlaying(p);
  GstElement* proc = child(p, "proc");
  // The message takes over the structure and posting takes over the message, so nothing is
  // released here.
  gst_element_post_message(
      proc, gst_message_new_element(GST_OBJECT(proc), gst_structure_new_empty("tolvan-note")));
  // Waits for two entries because both hooks get the same message: the observer does not use it
  // up.
  ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"observer", "handler:tolvan-note"}));
}

}  // namespace
}  // namespace tolvan

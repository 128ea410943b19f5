// The test pattern in-process: its graph, the overlay pad, and how a start
// tries backends and counts one as running only once it reaches PLAYING.
#include "preview/TestPatternPipeline.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/GStreamerEnvironment.h"

#include <optional>
#include <string>
#include <vector>

#include "gst/GStreamerRuntime.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

using test::pumpUntil;
using namespace std::chrono_literals;

// Runs the test pattern inside the test process, on the cpu row. The graph tests build a pipeline
// without starting it, then look its elements up by name and read their properties back. The start
// tests call TestPatternPipeline::start and pump the main loop until the done callback has filled
// a StartResult, since a start that has something to try answers from the loop and not from the
// call. Those results and counters live on the test's stack and are captured by reference, so they
// must outlive the start.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
GStreamerRuntime& g_gstreamer = test::gstreamer();

// Dereferenced at once, so these tests need a backend row named "cpu" to exist.
const CompositionBackend& cpuRow() { return *findCompositionBackend("cpu"); }

// Returns a new reference, which the caller must release with gst_object_unref, or null when the
// pipeline has no element of that name.
GstElement* element(TestPatternPipeline& pattern, const char* name) {
  return gst_bin_get_by_name(GST_BIN(pattern.managed().pipeline), name);
}

// Needs a non-null element. The factory and its name are borrowed from GStreamer, so nothing is
// released here; the string is a copy.
std::string factoryOf(GstElement* e) {
  return GST_OBJECT_NAME(gst_element_get_factory(e));
}

// Each side is halved, rounded down to an even number and raised to 16 if smaller: 66x70 gives
// 33x35 and so 32x34, while 20x20 gives 10x10 and so 16x16.
TEST(TestPatternGraph, BallPictureIsHalfThePictureAndAtLeast16) {
  struct Case {
    int width, height, ballWidth, ballHeight;
  };
  for (const Case& c : {Case{1280, 720, 640, 360}, Case{64, 64, 32, 32}, Case{20, 20, 16, 16},
                        Case{66, 70, 32, 34}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    TestPatternConfig config;
    config.width = c.width;
    config.height = c.height;
    TestPatternPipeline pattern(cpuRow(), config);
    PipelineError error;
    ASSERT_TRUE(pattern.build(OverlayBox{}, error)) << error.message;
    // build() only assembles the graph. Nothing runs yet, so the caps can be read without pumping
    // the main loop.
    EXPECT_EQ(pattern.managed().state, PipelineState::INITIALIZING);
    GstElement* caps = element(pattern, "overlay-caps");
    ASSERT_NE(caps, nullptr);
    GstCaps* value = nullptr;
    // Hands out a reference of our own, released below. The structure inside belongs to the caps,
    // so it must be read before that.
    g_object_get(caps, "caps", &value, nullptr);
    int w = 0, h = 0;
    gst_structure_get_int(gst_caps_get_structure(value, 0), "width", &w);
    gst_structure_get_int(gst_caps_get_structure(value, 0), "height", &h);
    EXPECT_EQ(w, c.ballWidth);
    EXPECT_EQ(h, c.ballHeight);
    gst_caps_unref(value);
    gst_object_unref(caps);
  }
}

TEST(TestPatternGraph, HeadlessUsesAFakeSinkAndTheRowsElements) {
  TestPatternConfig config;
  config.backend = "cpu";
  TestPatternPipeline pattern(cpuRow(), config);
  PipelineError error;
  ASSERT_TRUE(pattern.build(OverlayBox{}, error)) << error.message;
  GstElement* sink = element(pattern, "preview-sink");
  GstElement* compositor = element(pattern, "compositor");
  GstElement* composed = element(pattern, "composed-caps");
  // factoryOf can't take null, so a missing element has to end the test here.
  ASSERT_TRUE(sink && compositor && composed);
  EXPECT_EQ(factoryOf(sink), "fakesink");
  EXPECT_EQ(factoryOf(compositor), "compositor");
  gboolean sync = FALSE, qos = FALSE;
  g_object_get(sink, "sync", &sync, "qos", &qos, nullptr);
  // fakesink has sync off by default, so the pipeline must have turned it on. Without it, frames
  // would be swallowed as fast as they are made instead of at the clock's pace.
  EXPECT_TRUE(sync);
  EXPECT_TRUE(qos);
  GstCaps* caps = nullptr;
  g_object_get(composed, "caps", &caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  // The size and rate are the config's defaults, as this test sets neither. A change to those
  // defaults has to be repeated here.
  EXPECT_STREQ(text, "video/x-raw, format=(string)AYUV, width=(int)1280, height=(int)720, "
                     "framerate=(fraction)30/1");
  g_free(text);
  gst_caps_unref(caps);
  // No upload on a system-memory row.
  GstElement* upload = element(pattern, "base-upload");
  EXPECT_EQ(upload, nullptr);
  for (GstElement* e : {sink, compositor, composed}) gst_object_unref(e);
}

// The overlay pad's properties as the streaming threads read them.
struct PadBox {
  // g_object_get writes through untyped pointers, so each field must have exactly its property's C
  // type: a float alpha, for instance, would be overrun by the double written to it.
  int xpos, ypos, width, height;
  double alpha;
  guint zorder;
};

PadBox overlayPad(TestPatternPipeline& pattern) {
  GstElement* compositor = element(pattern, "compositor");
  // Finds a pad that already exists, despite the call's name, and doesn't request a new one. It
  // gives null if the graph never asked for a second input.
  GstPad* pad = gst_element_get_static_pad(compositor, "sink_1");
  PadBox box{};
  g_object_get(pad, "xpos", &box.xpos, "ypos", &box.ypos, "width", &box.width, "height",
               &box.height, "alpha", &box.alpha, "zorder", &box.zorder, nullptr);
  gst_object_unref(pad);
  gst_object_unref(compositor);
  return box;
}

// The box is in fractions of the picture and the pad in whole pixels, rounded to the nearest. The
// same pad is read after build() and again after updateOverlay(), which must move it in place
// without a rebuild.
TEST(TestPatternGraph, OverlayBoxMovesTheOverlayPad) {
  TestPatternConfig config;
  config.width = 1280;
  config.height = 64;
  TestPatternPipeline pattern(cpuRow(), config);
  PipelineError error;
  ASSERT_TRUE(pattern.build(OverlayBox{}, error)) << error.message;

  PadBox pad = overlayPad(pattern);
  EXPECT_EQ(pad.xpos, 794);  // 0.62 x 1280 = 793.6
  EXPECT_EQ(pad.ypos, 4);    // 0.06 x 64 = 3.84
  EXPECT_EQ(pad.width, 410);
  EXPECT_EQ(pad.height, 20);
  EXPECT_DOUBLE_EQ(pad.alpha, 1.0);
  EXPECT_EQ(pad.zorder, 1u);

  OverlayBox box;
  box.x = 0.5 / 1280;  // exactly half a pixel: away from zero
  box.y = 0.0;
  box.width = 0.0001;  // 0.128 pixels: never below one
  box.height = 1.0;
  box.opacity = 0.4;
  box.visible = false;
  // Takes effect before it returns: the pad is read back straight away with no main loop in
  // between.
  pattern.updateOverlay(box);
  pad = overlayPad(pattern);
  EXPECT_EQ(pad.xpos, 1);
  EXPECT_EQ(pad.ypos, 0);
  EXPECT_EQ(pad.width, 1);
  EXPECT_EQ(pad.height, 64);
  EXPECT_DOUBLE_EQ(pad.alpha, 0.0);  // hidden
  // The stored box is reported as set.
  const Json overlay = pattern.describe()["overlay"];
  // Neither the pixel rounding nor the hiding leaks back into the box: the width stays 0.0001
  // though the pad has 1 pixel, and the opacity stays 0.4 though the pad's alpha is 0.
  EXPECT_EQ(overlay, Json({{"x", 0.5 / 1280}, {"y", 0.0}, {"width", 0.0001}, {"height", 1.0},
                           {"opacity", 0.4}, {"visible", false}}));
}

// A failed start answers with a null pattern, which looks the same as no answer yet. `called`
// tells the two apart.
struct StartResult {
  bool called = false;
  std::unique_ptr<TestPatternPipeline> pattern;
  std::vector<TestPatternPipeline::Attempt> attempts;
};

// The callback keeps a reference to `result` and moves the pipeline into it, so the result owns
// the running pattern from then on.
TestPatternPipeline::StartDone recordInto(StartResult& result) {
  return [&result](std::unique_ptr<TestPatternPipeline> pattern,
                   std::vector<TestPatternPipeline::Attempt> attempts) {
    result.called = true;
    result.pattern = std::move(pattern);
    result.attempts = std::move(attempts);
  };
}

// A name without a row is settled inside start() itself, so the checks need no pumping. The empty
// attempts list sets this apart from a backend that was tried and failed, which leaves an entry
// with its error.
TEST(TestPatternStart, ABackendNoRowNamesEndsAtOnceWithNoAttempt) {
  for (const char* backend : {"d3d11", "d3d12", "GL"}) {
    SCOPED_TRACE(backend);
    TestPatternConfig config;
    config.backend = backend;
    StartResult result;
    auto start = TestPatternPipeline::start(g_gstreamer, config, OverlayBox{}, {},
                                            recordInto(result));
    EXPECT_TRUE(start->finished());
    EXPECT_TRUE(result.called);
    EXPECT_EQ(result.pattern, nullptr);
    EXPECT_TRUE(result.attempts.empty());
  }
}

// The caller gets the pattern first and the change to PLAYING second, so its state callback never
// fires for a pipeline it hasn't been given.
TEST(TestPatternStart, AnswersOncePlayingThenPassesThePlayingStateOn) {
  TestPatternConfig config;
  config.backend = "cpu";
  config.width = 320;
  config.height = 240;
  StartResult result;
  std::vector<std::string> seen;  // what the caller's callbacks saw, in order
  ManagedPipeline::Callbacks callbacks;
  callbacks.onStateChanged = [&](PipelineState state, PipelineState previous,
                                 const std::string&) {
    seen.push_back(std::string(toString(previous)) + "->" + toString(state) +
                   (result.called ? " after the answer" : " before the answer"));
  };
  auto done = recordInto(result);
  auto start = TestPatternPipeline::start(g_gstreamer, config, OverlayBox{}, callbacks, done);
  EXPECT_FALSE(start->finished());
  EXPECT_FALSE(result.called);  // nothing is running yet
  ASSERT_TRUE(pumpUntil([&] { return result.called; }));
  ASSERT_NE(result.pattern, nullptr);
  // Attempts lists the failures, so it is empty even though cpu was tried.
  EXPECT_TRUE(result.attempts.empty());
  EXPECT_EQ(result.pattern->managed().state, PipelineState::PLAYING);
  // A single entry: the changes on the way up to PAUSED were not passed on. Because it says "after
  // the answer", the done callback ran before this one.
  EXPECT_EQ(seen, std::vector<std::string>{"paused->playing after the answer"});

  const Json description = result.pattern->describe();
  EXPECT_EQ(description["backend"], "cpu");
  EXPECT_EQ(description["output"], "headless");
  EXPECT_EQ(description["state"], "playing");
  EXPECT_EQ(description["id"], "test-pattern");
  EXPECT_EQ(description["width"], 320);

  result.pattern->managed().stop("done");
  // Checked without pumping, so stop() has to report the final change before it returns.
  EXPECT_EQ(seen.back(), "stopping->stopped after the answer");
}

// With no backend named in the config, start asks the given callable for the rows to try. An empty
// optional means the order isn't known yet, and the question is put again from the main loop.
TEST(TestPatternStart, AutoWaitsForItsOrderAndTriesItsRowsInThatOrder) {
  TestPatternConfig config;
  config.width = 320;
  config.height = 240;
  int asked = 0;
  const auto cpuOnceAskedThrice =
      [&asked]() -> std::optional<std::vector<const CompositionBackend*>> {
    // The first call comes from inside start(), the second and third from the loop. The third
    // gives the order, and asking stops there.
    if (++asked < 3) return std::nullopt;
    return std::vector<const CompositionBackend*>{&cpuRow()};
  };
  StartResult result;
  auto start = TestPatternPipeline::start(g_gstreamer, config, OverlayBox{}, {},
                                          recordInto(result), cpuOnceAskedThrice);
  EXPECT_FALSE(start->finished());
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(pumpUntil([&] { return result.called; }));
  EXPECT_EQ(asked, 3);
  ASSERT_NE(result.pattern, nullptr);
  EXPECT_EQ(result.pattern->describe()["backend"], "cpu");
  EXPECT_TRUE(result.attempts.empty());
  result.pattern->managed().stop("done");

  // Cancelled while it waits: never answered, never asked again.
  int waited = 0;
  StartResult cancelled;
  auto waiting = TestPatternPipeline::start(
      g_gstreamer, config, OverlayBox{}, {}, recordInto(cancelled),
      [&waited]() -> std::optional<std::vector<const CompositionBackend*>> {
        ++waited;
        return std::nullopt;
      });
  // Two calls show that the repeated asking is under way, so the cancel below interrupts a wait
  // that is really running.
  ASSERT_TRUE(pumpUntil([&] { return waited >= 2; }));
  waiting->cancel("stopped");
  EXPECT_TRUE(waiting->finished());
  const int before = waited;
  // Success here is the pump running out of time: for 100 ms the counter must not move.
  EXPECT_FALSE(pumpUntil([&] { return waited > before; }, 100ms));
  EXPECT_FALSE(cancelled.called);
}

// A stand-in for the window sink that never gets a picture: a live pipeline
// then stays short of PLAYING for good.
GType swallowSinkType() {
  // A GType name can be registered only once per process, so the static keeps later calls from
  // registering it again.
  static GType type = [] {
    // Made only to learn fakesink's type, which exists once its plugin is loaded.
    GstElement* probe = gst_element_factory_make("fakesink", nullptr);
    const GType parent = G_OBJECT_TYPE(probe);
    gst_object_unref(probe);
    GTypeQuery query;
    // The subclass adds no fields, so it reuses the parent's class and instance sizes as reported
    // here.
    g_type_query(parent, &query);
    return g_type_register_static_simple(
        parent, "TolvanSwallowSink", query.class_size, nullptr, query.instance_size,
        [](GTypeInstance* instance, gpointer) {
          // GObject runs the parent's instance setup first, so the sink pad is already there.
          GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(instance), "sink");
          // Only buffers and buffer lists are dropped. Events such as caps and segment still pass,
          // so the stream looks normal to the elements before the sink, but no first picture ever
          // completes its preroll.
          gst_pad_add_probe(
              pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                GST_PAD_PROBE_TYPE_BUFFER_LIST),
              [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr,
              nullptr);
          gst_object_unref(pad);
        },
        static_cast<GTypeFlags>(0));
  }();
  return type;
}

TEST(TestPatternStart, ABackendThatNeverReachesPlayingFailsAfterItsBound) {
  GstRegistry* registry = gst_registry_get();
  // The lookup returns a reference, which keeps the real feature alive while it is out of the
  // registry, so it can be put back at the end. It is null on a machine without autovideosink.
  GstPluginFeature* real = gst_registry_lookup_feature(registry, "autovideosink");
  if (real) gst_registry_remove_feature(registry, real);
  ASSERT_TRUE(gst_element_register(nullptr, "autovideosink", GST_RANK_NONE, swallowSinkType()));

  TestPatternConfig config;
  config.backend = "cpu";
  config.window = true;
  config.width = 160;
  config.height = 120;
  StartResult result;
  bool appHeardOfIt = false;
  ManagedPipeline::Callbacks callbacks;
  callbacks.onStateChanged = [&](PipelineState, PipelineState, const std::string&) {
    appHeardOfIt = true;
  };
  auto start =
      TestPatternPipeline::start(g_gstreamer, config, OverlayBox{}, callbacks, recordInto(result));
  // Well above the 5 s bound, so the start's own limit ends the wait and not the pump's.
  ASSERT_TRUE(pumpUntil([&] { return result.called; }, 20s));
  EXPECT_EQ(result.pattern, nullptr);
  ASSERT_EQ(result.attempts.size(), 1u);
  EXPECT_EQ(result.attempts[0].backend, "cpu");
  EXPECT_EQ(result.attempts[0].error, "did not reach PLAYING within 5 s");
  // State changes of a backend that never answered stay inside the start; the caller learns of it
  // from attempts alone.
  EXPECT_FALSE(appHeardOfIt);
  // The abandoned backend is taken down in the background.
  EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));

  GstPluginFeature* standIn = gst_registry_lookup_feature(registry, "autovideosink");
  if (standIn) {
    gst_registry_remove_feature(registry, standIn);
    gst_object_unref(standIn);
  }
  if (real) {
    gst_registry_add_feature(registry, real);
    gst_object_unref(real);
  }
}

// cancel() takes effect at once: the start counts as finished on return, and its done callback
// must not run afterwards, not even to report the cancel.
TEST(TestPatternStart, CancelStopsTheBackendBeingTriedAndNeverAnswers) {
  TestPatternConfig config;
  config.backend = "cpu";
  config.width = 160;
  config.height = 120;
  StartResult result;
  auto start = TestPatternPipeline::start(g_gstreamer, config, OverlayBox{}, {},
                                          recordInto(result));
  ASSERT_FALSE(start->finished());
  start->cancel("stopped by Electron");
  EXPECT_TRUE(start->finished());
  // Whatever was already due on the main loop finds nothing to answer.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(result.called);
}

}  // namespace
}  // namespace tolvan

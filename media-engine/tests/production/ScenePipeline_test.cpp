// A scene pipeline in this process on taps the test feeds: where each layer
// is placed for its source, the crop it draws (exactly, on "cpu" and "gl"),
// its order and visibility, a stalled scene that never holds its sources up,
// a stop racing deliveries, and a start on a backend the registry lacks.
#include "production/ScenePipeline.h"

#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/SceneRig.h"
#include "support/TapPicture.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::feed;
using test::pumpUntil;
using test::SceneRig;

// Registered while globals are initialised, so it is in place before any test runs; gtest owns the
// object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

const CompositionBackend& cpu() { return *findCompositionBackend("cpu"); }

// The two ties pair members by position, so both lists must keep the same order.
SceneSpec sceneOf(int width, int height, std::vector<SceneLayerSpec> layers) {
  SceneSpec spec;
  std::tie(spec.width, spec.height, spec.layers) = std::tie(width, height, layers);
  return spec;
}

// Position and size are fractions of the scene: 0.5, 0, 0.5, 0.5 in a 1280x720 scene is the box
// 640x360 at (640, 0).
SceneLayerSpec programLayer(double x, double y, double width, double height) {
  SceneLayerSpec layer;
  layer.source = "program";
  std::tie(layer.x, layer.y, layer.width, layer.height) = std::tie(x, y, width, height);
  return layer;
}

// A mixer pad's placement as read back. Alpha starts at -1, outside the range a pad can have, so a
// value that was never read can't pass for hidden (0) or opaque (1).
struct PadPlace {
  int xpos = 0, ypos = 0, width = 0, height = 0;
  unsigned zorder = 0;
  double alpha = -1;
};

PadPlace readPad(GstPad* pad) {
  PadPlace place;
  // g_object_get writes through untyped pointers: each member's type must match its property's,
  // int for the place and size, unsigned for zorder, double for alpha.
  g_object_get(pad, "xpos", &place.xpos, "ypos", &place.ypos, "width", &place.width, "height",
               &place.height, "zorder", &place.zorder, "alpha", &place.alpha, nullptr);
  return place;
}

// The crop meta of the last buffer that left a layer's appsrc.
struct MetaWatch {
  // Guards meta, which the probe writes on the streaming thread while the test reads it on its
  // own.
  std::mutex mutex;
  std::optional<std::array<unsigned, 4>> meta;
};

// Pad probe on the streaming thread. A buffer without a crop meta leaves the stored value alone,
// so an empty value means that no buffer so far carried one.
GstPadProbeReturn watchMeta(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& watch = *static_cast<MetaWatch*>(data);
  const GstVideoCropMeta* meta = gst_buffer_get_video_crop_meta(GST_PAD_PROBE_INFO_BUFFER(info));
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (meta) watch.meta = std::array<unsigned, 4>{meta->x, meta->y, meta->width, meta->height};
  return GST_PAD_PROBE_OK;
}

// One placement to check, filled in by member position. An empty meta requires that no crop was
// seen on the buffers; expected.alpha is compared although expected.zorder is not.
struct PlaceCase {
  const char* name;
  int sceneWidth, sceneHeight;
  SceneLayerSpec layer;
  int sourceWidth, sourceHeight;
  PadPlace expected;  // zorder unchecked here
  std::optional<std::array<unsigned, 4>> meta;
};

// Works on its own copy, so the shared base layers stay as they are for the other cases.
SceneLayerSpec with(SceneLayerSpec layer, const std::function<void(SceneLayerSpec&)>& change) {
  change(layer);
  return layer;
}

// Each case builds its own scene, feeds it one size of frame and reads the mixer pad back.
// "Contain" keeps the shape and centres it: 1080x1920 in a 640x360 box scales by 360/1920 to
// 202.5, rounded to 203 wide, and starts at 640 + 218.75, rounded to 859. With a quarter cropped
// from each side, 1920x1080 leaves 960x1080 from column 480, drawn 320x360 at x 160.
TEST(ScenePipeline, PlacesEachLayerForTheSizeOfItsSource) {
  const SceneLayerSpec quarter = programLayer(0.5, 0, 0.5, 0.5);
  const SceneLayerSpec whole = programLayer(0, 0, 1, 1);
  const std::vector<PlaceCase> cases = {
      {"contain, landscape", 1280, 720, quarter, 1920, 1080, {640, 0, 640, 360, 0, 1.0}, {}},
      {"contain, portrait", 1280, 720, quarter, 1080, 1920, {859, 0, 203, 360, 0, 1.0}, {}},
      {"stretch, portrait", 1280, 720,
       with(quarter, [](SceneLayerSpec& l) { l.fit = "stretch"; }), 1080, 1920,
       {640, 0, 640, 360, 0, 1.0}, {}},
      {"crop of both sides", 640, 360,
       with(whole, [](SceneLayerSpec& l) { l.crop.left = l.crop.right = 0.25; }), 1920, 1080,
       {160, 0, 320, 360, 0, 1.0}, std::array<unsigned, 4>{480, 0, 960, 1080}},
      {"crop leaving under 2 px", 640, 360,
       with(whole, [](SceneLayerSpec& l) {
         // Of 20 columns, 10 go on the left and 9 on the right, which leaves 1. The crop meta is
         // widened to 2 columns, but the place still follows the single one: 1x20 scaled by 18 is
         // 18x360, centred at (640 - 18) / 2 = 311.
         l.crop.left = 0.5;
         l.crop.right = 0.45;
       }),
       20, 20, {311, 0, 18, 360, 0, 1.0}, std::array<unsigned, 4>{10, 0, 2, 20}},
      {"opacity above 1", 640, 360, with(whole, [](SceneLayerSpec& l) { l.opacity = 1.5; }), 640,
       360, {0, 0, 640, 360, 0, 1.0}, {}},
      {"opacity below 0", 640, 360, with(whole, [](SceneLayerSpec& l) { l.opacity = -0.2; }), 640,
       360, {0, 0, 640, 360, 0, 0.0}, {}},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<MediaTap>();
    SceneRig rig(sceneOf(c.sceneWidth, c.sceneHeight, {c.layer}), {source}, cpu());
    std::string error;
    ASSERT_TRUE(rig.scene->start(error)) << error;
    ScenePipeline::Layer& layer = *rig.scene->layers()[0];
    MetaWatch watch;
    // The static pad comes with a reference of its own, given back once the probe is on; the
    // element keeps the pad alive.
    GstPad* srcPad = gst_element_get_static_pad(layer.appsrc, "src");
    gst_pad_add_probe(srcPad, GST_PAD_PROBE_TYPE_BUFFER, watchMeta, &watch, nullptr);
    gst_object_unref(srcPad);

    GstCaps* caps = test::ayuvCaps(c.sourceWidth, c.sourceHeight);
    GstBuffer* frame = test::stripesFrame(c.sourceWidth, c.sourceHeight, {test::kWhite});
    // Frames are fed again on each attempt, since the placement follows from a delivered frame.
    // placedWidth is -1 until the layer is placed; a case with a crop also waits for a buffer
    // carrying it, which may leave the appsrc later.
    ASSERT_TRUE(pumpUntil([&] {
      feed(*source, frame, caps);
      std::lock_guard<std::mutex> lock(watch.mutex);
      return layer.placedWidth != -1 && (!c.meta || watch.meta);
    }));
    const PadPlace placed = readPad(layer.pad);
    EXPECT_EQ(placed.xpos, c.expected.xpos);
    EXPECT_EQ(placed.ypos, c.expected.ypos);
    EXPECT_EQ(placed.width, c.expected.width);
    EXPECT_EQ(placed.height, c.expected.height);
    EXPECT_DOUBLE_EQ(placed.alpha, c.expected.alpha);
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      EXPECT_EQ(watch.meta, c.meta);
    }
    const Json described = rig.scene->describe()["layers"][0];
    EXPECT_EQ(described["sourceSize"], (Json{{"width", c.sourceWidth}, {"height", c.sourceHeight}}));
    EXPECT_EQ(described["missing"], false);
    EXPECT_GE(described["frames"].get<uint64_t>(), 1u);
    // Stopped while watch still exists: the probe holds its address, and watch is destroyed before
    // rig.
    rig.scene->stop();
    gst_buffer_unref(frame);
    gst_caps_unref(caps);
  }
}

// Three layers on one mixer: one whose tap is never fed, one without a tap and one that gets
// frames. Only the last may become visible, and the one without a tap still has its pad, so layer
// i keeps zorder i + 1.
TEST(ScenePipeline, LayersStackAboveTheBackgroundAndStayHiddenUntilTheirFirstCaps) {
  std::vector<std::shared_ptr<MediaTap>> sources{std::make_shared<MediaTap>(), nullptr,
                                                 std::make_shared<MediaTap>()};
  SceneLayerSpec missing = programLayer(0, 0, 1, 1);
  missing.source = "input";
  missing.inputId = "nobody";
  SceneRig rig(sceneOf(640, 360, {programLayer(0, 0, 1, 1), missing, programLayer(0, 0, 0.5, 0.5)}),
               sources, cpu());
  std::string error;
  ASSERT_TRUE(rig.scene->start(error)) << error;

  GstElement* mixer = gst_bin_get_by_name(GST_BIN(rig.scene->managed()->pipeline), "compositor");
  ASSERT_NE(mixer, nullptr);
  std::vector<unsigned> zorders;
  // The pads in this list are borrowed from the mixer, so they are read before it is released.
  for (GList* item = GST_ELEMENT(mixer)->sinkpads; item; item = item->next) {
    zorders.push_back(readPad(GST_PAD(item->data)).zorder);
  }
  gst_object_unref(mixer);
  // Sorted because the list's order says nothing about stacking. Four values for three layers: 0
  // is the background's.
  std::sort(zorders.begin(), zorders.end());
  EXPECT_EQ(zorders, (std::vector<unsigned>{0, 1, 2, 3}));
  for (size_t i = 0; i < 3; ++i) {
    const PadPlace pad = readPad(rig.scene->layers()[i]->pad);
    EXPECT_EQ(pad.zorder, i + 1);
    EXPECT_DOUBLE_EQ(pad.alpha, 0.0) << "layer " << i << " before any frame";
  }

  GstCaps* caps = test::ayuvCaps(320, 180);
  GstBuffer* frame = test::stripesFrame(320, 180, {test::kRed});
  ScenePipeline::Layer& third = *rig.scene->layers()[2];
  // Only the third layer's tap is fed, so whatever changes on the other pads can't come from a
  // frame of their own.
  ASSERT_TRUE(pumpUntil([&] {
    feed(*sources[2], frame, caps);
    return third.placedWidth != -1;
  }));
  EXPECT_DOUBLE_EQ(readPad(third.pad).alpha, 1.0);
  EXPECT_DOUBLE_EQ(readPad(rig.scene->layers()[0]->pad).alpha, 0.0) << "its source never delivered";
  const Json described = rig.scene->describe();
  EXPECT_EQ(described["backend"], "cpu");
  EXPECT_EQ(described["layers"][1]["missing"], true);
  EXPECT_EQ(described["layers"][1]["frames"], 0);
  EXPECT_EQ(described["layers"][1]["sourceSize"], nullptr);
  EXPECT_EQ(described["layers"][1]["inputId"], "nobody");
  EXPECT_EQ(described["layers"][0]["sourceSize"], nullptr);
  EXPECT_EQ(described["pipeline"]["id"], "scene-test");
  gst_buffer_unref(frame);
  gst_caps_unref(caps);
}

// Four stripes, red, green, blue and white, a quarter each: a crop of a
// quarter at each side leaves green and blue, drawn in the middle of the
// picture; then a source a third of the size in the reverse order, which
// the old crop would cut away entirely, shows blue and green.
void drawsExactlyTheCroppedRectangle(const CompositionBackend& backend) {
  SceneLayerSpec layer = programLayer(0, 0, 1, 1);
  // Of 1920 columns this keeps 480 to 1439, the green and blue stripes. They are drawn 320 wide in
  // the 640 wide scene, from column 160 to 479, changing colour at 320.
  layer.crop.left = layer.crop.right = 0.25;
  auto source = std::make_shared<MediaTap>();
  SceneRig rig(sceneOf(640, 360, {layer}), {source}, backend);
  test::TapPicture picture(rig.sceneTap);
  std::string error;
  ASSERT_TRUE(rig.scene->start(error)) << error;

  // Columns well inside each run, away from edges the scaling softens.
  auto expected = [](const std::string& left, const std::string& right) {
    // The samples stay at least 6 columns from the edges at 160, 320 and 480; those at 150 and 490
    // show that nothing is drawn just outside.
    return std::vector<std::pair<int, std::string>>{
        {4, "black"}, {150, "black"}, {166, left},    {240, left},     {314, left},
        {326, right}, {400, right},   {474, right},   {490, "black"}, {636, "black"}};
  };
  struct Phase {
    int width, height;
    std::vector<test::Ayuv> stripes;
    std::vector<std::pair<int, std::string>> columns;
  };
  const std::vector<Phase> phases = {
      {1920, 1080, {test::kRed, test::kGreen, test::kBlue, test::kWhite}, expected("green", "blue")},
      {640, 360, {test::kWhite, test::kBlue, test::kGreen, test::kRed}, expected("blue", "green")}};
  // Both phases run on the same started scene, so the second tests a change of source size in
  // mid-stream, not a fresh start.
  for (const Phase& phase : phases) {
    const int width = phase.width;
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(phase.height));
    GstCaps* caps = test::ayuvCaps(width, phase.height);
    GstBuffer* frame = test::stripesFrame(width, phase.height, phase.stripes);
    ScenePipeline::Layer& shown = *rig.scene->layers()[0];
    std::string seen;
    const bool drawn = pumpUntil(
        [&] {
          feed(*source, frame, caps);
          // Until the layer has noted this phase's width, a picture can only be from before. One
          // still left over afterwards fails the samples too, because the second phase swaps the
          // two colours.
          if (shown.sourceWidth.load() != width || shown.placedWidth == -1) return false;
          seen.clear();
          bool all = true;
          for (const auto& [x, colour] : phase.columns) {
            const auto pixel = picture.pixel(x, 180);
            const std::string name = pixel ? test::colourName(*pixel, picture.format()) : "none";
            // Collected for all the columns, with no early exit, so a failure prints the whole
            // row. "none", for no picture yet, matches no expected colour.
            seen += std::to_string(x) + ":" + name + " ";
            all = all && name == colour;
          }
          return all;
        },
        15s);
    EXPECT_TRUE(drawn) << "last picture (" << picture.format() << "): " << seen;
    gst_buffer_unref(frame);
    gst_caps_unref(caps);
  }
  EXPECT_TRUE(rig.recorder.errors.empty());
  rig.scene->stop();
}

TEST(ScenePipeline, DrawsExactlyTheCroppedRectangleOnCpu) { drawsExactlyTheCroppedRectangle(cpu()); }

TEST(ScenePipeline, DrawsExactlyTheCroppedRectangleOnGl) {
  const CompositionBackend& gl = *findCompositionBackend("gl");
  if (!compositionBackendAvailable(test::gstreamer(), gl, false)) {
    GTEST_SKIP() << "no GL composition in this registry";
  }
  drawsExactlyTheCroppedRectangle(gl);
}

// Blocks the streaming thread on its first buffer and says so: until then the
// appsrc's queue may still lose one buffer to it.
GstPadProbeReturn holdBuffers(GstPad*, GstPadProbeInfo*, gpointer held) {
  // On a blocking probe, returning OK keeps the pad blocked until the probe is removed; the flag
  // tells the test that the thread has arrived.
  static_cast<std::atomic<bool>*>(held)->store(true);
  return GST_PAD_PROBE_OK;
}

// First fills the appsrc behind a blocked pad, then counts what 20 more frames do to the layer, to
// another consumer of the same tap and to the caller's time.
TEST(ScenePipeline, AStalledLayerDropsFramesWithoutHoldingItsSourceUp) {
  auto source = std::make_shared<MediaTap>();
  SceneRig rig(sceneOf(640, 360, {programLayer(0, 0, 1, 1)}), {source}, cpu());
  std::string error;
  ASSERT_TRUE(rig.scene->start(error)) << error;
  ScenePipeline::Layer& layer = *rig.scene->layers()[0];
  // The layer's queue is leaky and never backs up: the stall sits right
  // after the appsrc, which then fills.
  GstPad* srcPad = gst_element_get_static_pad(layer.appsrc, "src");
  std::atomic<bool> held{false};
  const gulong block = gst_pad_add_probe(
      srcPad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
      holdBuffers, &held, nullptr);
  std::atomic<int> others{0};
  const int other = source->subscribe([&](GstBuffer*, GstCaps*, uint64_t) { ++others; }, false);

  GstCaps* caps = test::ayuvCaps(320, 180);
  GstBuffer* frame = test::stripesFrame(320, 180, {test::kBlue});
  guint64 level = 0;
  ASSERT_TRUE(pumpUntil([&] {
    // Feeding ends at 8 accepted frames. The wait needs both conditions: a level of 2 before the
    // thread is held could still fall by one, and the next frame would then be accepted instead of
    // dropped.
    if (layer.frames.load() < 8) feed(*source, frame, caps);
    g_object_get(layer.appsrc, "current-level-buffers", &level, nullptr);
    return held.load() && level >= 2;
  })) << "the appsrc never filled";
  // Taken once the appsrc is full, so the 20 frames below must all count as dropped and none as
  // pushed.
  const uint64_t pushed = layer.frames.load();
  const uint64_t dropped = layer.droppedFrames.load();
  const int before = others.load();
  auto longest = std::chrono::nanoseconds(0);
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    feed(*source, frame, caps);
    // The longest single delivery counts, not the sum: the block stays on throughout the loop, so
    // a push that waited for room would not come back.
    longest = std::max(longest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_EQ(layer.droppedFrames.load(), dropped + 20) << "one drop a frame";
  EXPECT_EQ(layer.frames.load(), pushed);
  EXPECT_EQ(others.load(), before + 20) << "the tap's other consumer got every frame";
  EXPECT_LT(longest, 500ms) << "a push returns at once";
  EXPECT_EQ(rig.scene->describe()["layers"][0]["droppedFrames"], dropped + 20);

  // The subscriber writes to others and the probe to held, both locals here, so both are detached
  // first; removing the probe also lets the blocked streaming thread go on before the stop.
  source->unsubscribe(other);
  gst_pad_remove_probe(srcPad, block);
  gst_object_unref(srcPad);
  rig.scene->stop();
  gst_buffer_unref(frame);
  gst_caps_unref(caps);
}

// A second thread feeds one tap without pause while ten scenes in turn start on it, take frames
// and stop. Deliveries go on after each stop, so a subscription left behind would meet an appsrc
// already let go.
TEST(ScenePipeline, AStopRacingDeliveriesNeverTouchesAReleasedAppsrc) {
  auto source = std::make_shared<MediaTap>();
  GstCaps* caps = test::ayuvCaps(160, 90);
  GstBuffer* frame = test::stripesFrame(160, 90, {test::kGreen});
  std::atomic<bool> feeding{true};
  std::atomic<uint64_t> fed{0};
  std::thread feeder([&] {
    while (feeding) {
      feed(*source, frame, caps);
      ++fed;
      std::this_thread::sleep_for(200us);
    }
  });
  uint64_t pushed = 0;
  for (int round = 0; round < 10; ++round) {
    SceneRig rig(sceneOf(320, 180, {programLayer(0, 0, 1, 1), programLayer(0, 0, 0.5, 0.5)}),
                 {source, source}, cpu());
    std::string error;
    ASSERT_TRUE(rig.scene->start(error)) << error;
    // Waits until the second layer has accepted a frame, so the stop falls among real deliveries
    // and not before the first.
    ASSERT_TRUE(pumpUntil([&] { return rig.scene->layers()[1]->frames.load() > 0; }));
    rig.scene->stop();
    EXPECT_FALSE(source->hasConsumers()) << "round " << round;
    // The layers and their counters outlive the stop; only the appsrc pointers are cleared.
    for (const auto& layer : rig.scene->layers()) {
      EXPECT_EQ(layer->appsrc, nullptr);
      pushed += layer->frames.load();
    }
  }
  // The feeder uses frame and caps, so it has to be joined before they are released.
  feeding = false;
  feeder.join();
  EXPECT_GT(pushed, 0u);
  EXPECT_GT(fed.load(), 0u);
  gst_buffer_unref(frame);
  gst_caps_unref(caps);
}

TEST(ScenePipeline, AStartWithoutTheMixerFailsWithItsMessageAndLeavesNothingRunning) {
  test::WithoutElements without({"compositor"});
  // Checks the premise: exactly one element was taken away, so the refusal below comes from its
  // absence.
  ASSERT_EQ(without.count(), 1u);
  auto source = std::make_shared<MediaTap>();
  SceneRig rig(sceneOf(640, 360, {programLayer(0, 0, 1, 1)}), {source}, cpu());
  std::string error;
  EXPECT_FALSE(rig.scene->start(error));
  EXPECT_EQ(error, "GStreamer element 'compositor' is not available");
  EXPECT_EQ(rig.scene->managed(), nullptr);
  // A start that fails must also leave no subscription on the source's tap, or frames would go on
  // reaching a scene without a pipeline.
  EXPECT_FALSE(source->hasConsumers());
  EXPECT_EQ(rig.scene->layers()[0]->appsrc, nullptr);
  EXPECT_TRUE(rig.recorder.errors.empty()) << "a refused start is returned, not reported";
  EXPECT_EQ(rig.scene->describe()["pipeline"], nullptr);
}

}  // namespace
}  // namespace tolvan

// The recorder's graph and how buffers from the taps enter it: framing
// elements by source shape, the raw format handed to the encoder, the MP4
// index reserve, the time window, full entry points and an encoder that
// stalls.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "output/RecorderHarness.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

constexpr uint64_t kFrameNs = 1000000000ULL / 30;

class RecorderGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRecorderStandIns(); }

  RecordingSpec spec(const std::string& name) {
    RecordingSpec s;
    s.path = dir.file(name);
    s.container = "mkv";
    s.videoBitrateKbps = 2000;
    return s;
  }

  static int intProperty(GstElement* element, const char* name) {
    gint value = 0;
    g_object_get(element, name, &value, nullptr);
    return value;
  }

  TempDir dir;
};

struct Framing {
  std::string name;
  int tapWidth, tapHeight;        // what the source sends
  int sourceWidth, sourceHeight;  // what the recorder is told
  std::string fit;
  // Expected: crop left/right/top/bottom, fit caps width/height, bars
  // left/right/top/bottom; -1 = no such element.
  int crop[4];
  int fitSize[2];
  int bars[4];
};

TEST_F(RecorderGraph, FramingElementsFollowTheSourceShape) {
  const Framing cases[] = {
      {"same size", 640, 360, 640, 360, "fit", {-1}, {-1}, {-1}},
      {"size unknown", 640, 480, 0, 0, "fit", {-1}, {-1}, {-1}},
      {"same shape, larger", 1280, 720, 1280, 720, "fit", {-1}, {-1}, {-1}},
      {"4:3 fitted", 640, 480, 640, 480, "fit", {-1}, {480, 360}, {-80, -80, 0, 0}},
      {"4:3 cropped", 640, 480, 640, 480, "crop", {0, 0, 60, 60}, {-1}, {-1}},
  };
  for (const Framing& c : cases) {
    SCOPED_TRACE(c.name);
    TestTaps::Options options;
    options.width = c.tapWidth;
    options.height = c.tapHeight;
    TestTaps taps(options);
    ASSERT_TRUE(taps.ok()) << taps.failure();
    RecordingSpec s = spec("framing.mkv");
    s.sourceWidth = c.sourceWidth;
    s.sourceHeight = c.sourceHeight;
    s.fit = c.fit;
    RecorderRun run("r1", s, {makePlan("x264enc")}, taps);
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    GstElement* crop = run.element("video-crop");
    EXPECT_EQ(crop != nullptr, c.crop[0] != -1);
    if (crop && c.crop[0] != -1) {
      EXPECT_EQ(intProperty(crop, "left"), c.crop[0]);
      EXPECT_EQ(intProperty(crop, "right"), c.crop[1]);
      EXPECT_EQ(intProperty(crop, "top"), c.crop[2]);
      EXPECT_EQ(intProperty(crop, "bottom"), c.crop[3]);
    }
    GstElement* fitCaps = run.element("video-fit-caps");
    GstElement* bars = run.element("video-fit-bars");
    EXPECT_EQ(fitCaps != nullptr, c.fitSize[0] != -1);
    EXPECT_EQ(bars != nullptr, c.fitSize[0] != -1);
    if (fitCaps && bars && c.fitSize[0] != -1) {
      GstCaps* caps = nullptr;
      g_object_get(fitCaps, "caps", &caps, nullptr);
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gint width = 0, height = 0;
      gst_structure_get_int(structure, "width", &width);
      gst_structure_get_int(structure, "height", &height);
      gst_caps_unref(caps);
      EXPECT_EQ(width, c.fitSize[0]);
      EXPECT_EQ(height, c.fitSize[1]);
      EXPECT_EQ(intProperty(bars, "left"), c.bars[0]);
      EXPECT_EQ(intProperty(bars, "right"), c.bars[1]);
      EXPECT_EQ(intProperty(bars, "top"), c.bars[2]);
      EXPECT_EQ(intProperty(bars, "bottom"), c.bars[3]);
    }
    for (GstElement* element : {crop, fitCaps, bars}) {
      if (element) gst_object_unref(element);
    }
    // Whatever the framing, pictures of the output size reach the encoder.
    ASSERT_TRUE(run.waitFor("recording"));
    ASSERT_TRUE(run.stopAndWait());
    EXPECT_EQ(run.recorder->state(), "stopped");
  }
}

TEST_F(RecorderGraph, TheEncoderGetsTheRawFormatItPrefers) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  struct Case {
    std::vector<std::string> formats;
    std::string expected;
  };
  for (const Case& c : {Case{{"BGRA", "NV12"}, "NV12"}, Case{{"BGRA"}, "BGRA"}, Case{{}, "I420"},
                        Case{{"Y444", "I420"}, "I420"}}) {
    SCOPED_TRACE(c.expected);
    RecorderRun run("r1", spec("format.mkv"), {makePlan("swallowh264enc", "h264", "", c.formats)},
                    taps);
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    EXPECT_TRUE(pumpUntil([&] { return lastInputFormat("swallowh264enc") == c.expected; }))
        << lastInputFormat("swallowh264enc");
    run.recorder->stop();
    ASSERT_TRUE(run.waitForEnd());
  }
}

// Pictures composed in GL memory: a GPU-direct plan scales them there and
// hands them over as they are; a system-memory plan for an encoder that
// takes GL memory only downloads them and uploads them with the element
// its probe found.
TEST_F(RecorderGraph, GlMemoryReachesEncodersThatTakeIt) {
  TestTaps::Options gl;
  gl.gl = true;
  TestTaps taps(gl);
  ASSERT_TRUE(taps.ok()) << taps.failure();
  VideoEncodePlan plan = makePlan("glswallowh264enc", "h264", "", std::vector<std::string>{"RGBA"});
  plan.encoderInfo.inputMemory = {"memory:GLMemory"};
  plan.encoderInfo.probeUploadElement = "glupload";
  struct Case {
    bool gpuDirect;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  for (const Case& c :
       {Case{true, {"video-convert"}, {"video-download", "video-scale", "video-upload"}},
        Case{false, {"video-download", "video-scale", "video-upload"}, {}}}) {
    SCOPED_TRACE(c.gpuDirect ? "GPU-direct" : "system memory");
    plan.gpuDirect = c.gpuDirect;
    RecorderRun run("r1", spec("gl.mkv"), {plan}, taps, "gl");
    std::string error;
    ASSERT_TRUE(run.recorder->start(error)) << error;
    for (const char* name : c.present) EXPECT_TRUE(run.hasElement(name)) << name;
    for (const char* name : c.absent) EXPECT_FALSE(run.hasElement(name)) << name;
    if (c.gpuDirect) {
      GstElement* convert = run.element("video-convert");
      ASSERT_NE(convert, nullptr);
      EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(convert)), "glcolorscale");
      gst_object_unref(convert);
    }
    GstElement* encoder = run.element("video-encoder");
    ASSERT_NE(encoder, nullptr);
    GstPad* sink = gst_element_get_static_pad(encoder, "sink");
    EXPECT_TRUE(pumpUntil([&] {
      GstCaps* caps = gst_pad_get_current_caps(sink);
      if (!caps) return false;
      const bool gpu =
          gst_caps_features_contains(gst_caps_get_features(caps, 0), "memory:GLMemory");
      gst_caps_unref(caps);
      return gpu;
    }));
    gst_object_unref(sink);
    gst_object_unref(encoder);
    EXPECT_EQ(lastInputFormat("glswallowh264enc"), "RGBA");
    run.recorder->stop();
    ASSERT_TRUE(run.waitForEnd());
  }
}

// The encoder's key-frame interval in pictures.
guint keyInterval(RecorderRun& run) {
  GstElement* encoder = run.element("video-encoder");
  guint interval = 0;
  if (encoder) {
    g_object_get(encoder, "key-int-max", &interval, nullptr);
    gst_object_unref(encoder);
  }
  return interval;
}

// The splitter holds a group of pictures before the muxer sees it, so a
// killed file would lose that group on top of the time since the last index
// rewrite: split files get key frames each second, others every 2 s.
TEST_F(RecorderGraph, Mp4ReservesItsIndexForThreeHours) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecordingSpec s = spec("reserve.mp4");
  s.container = "mp4";
  s.fpsNum = 30000;
  s.fpsDen = 1001;
  RecorderRun run("r1", s, {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  GstElement* mux = run.element("mux");
  ASSERT_NE(mux, nullptr);
  guint bytesPerSecond = 0;
  guint64 maxDuration = 0, updatePeriod = 0;
  g_object_get(mux, "reserved-bytes-per-sec", &bytesPerSecond, "reserved-max-duration",
               &maxDuration, "reserved-moov-update-period", &updatePeriod, nullptr);
  gst_object_unref(mux);
  EXPECT_EQ(bytesPerSecond, 460u);  // ceil(29.97 * 12 + 100)
  EXPECT_EQ(maxDuration, 10800ULL * 1000000000ULL);
  EXPECT_EQ(updatePeriod, 2000000000ULL);
  EXPECT_TRUE(run.hasElement("split"));
  EXPECT_EQ(keyInterval(run), 30u);
  EXPECT_EQ(run.recorder->figures().files, std::vector<std::string>{s.path});
  ASSERT_TRUE(run.waitFor("recording"));
  ASSERT_TRUE(run.stopAndWait());

  // Without the splitter the file keeps its reserve, unsplit.
  {
    WithoutElements noSplitter({"splitmuxsink"});
    RecorderRun plain("r3", s, {makePlan("x264enc")}, taps);
    ASSERT_TRUE(plain.recorder->start(error)) << error;
    EXPECT_FALSE(plain.hasElement("split"));
    EXPECT_EQ(keyInterval(plain), 60u);
    GstElement* unsplit = plain.element("mux");
    ASSERT_NE(unsplit, nullptr);
    guint64 reserved = 0;
    g_object_get(unsplit, "reserved-max-duration", &reserved, nullptr);
    gst_object_unref(unsplit);
    EXPECT_EQ(reserved, 10800ULL * 1000000000ULL);
    ASSERT_TRUE(plain.waitFor("recording"));
    ASSERT_TRUE(plain.stopAndWait());
    EXPECT_EQ(plain.recorder->state(), "stopped");
  }

  // Matroska keeps no reserve and is never split.
  RecorderRun mkv("r2", spec("plain.mkv"), {makePlan("x264enc")}, taps);
  ASSERT_TRUE(mkv.recorder->start(error)) << error;
  EXPECT_FALSE(mkv.hasElement("split"));
  EXPECT_TRUE(mkv.hasElement("file"));
  EXPECT_EQ(keyInterval(mkv), 60u);
  ASSERT_TRUE(mkv.stopAndWait());
}

// A picture the tap kept from before the recording is replayed to the new
// subscriber: it lies before the recording's window and is dropped without
// being counted, and the window starts at the pipeline's base time.
TEST_F(RecorderGraph, PicturesFromBeforeTheWindowAreDroppedUncounted) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  taps.video->keepLast(true);
  ASSERT_TRUE(pumpUntil([&] { return taps.video->buffers() > 5; }));
  RecorderRun run("r1", spec("window.mkv"), {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  GstElement* entry = run.element("video-src");
  ASSERT_NE(entry, nullptr);
  EntryWatch watch(entry);
  gst_object_unref(entry);
  ASSERT_TRUE(run.waitFor("recording"));
  const RecorderFigures figures = run.recorder->figures();
  EXPECT_EQ(figures.videoDropped, 0u);
  const auto pictures = watch.pictures();
  ASSERT_FALSE(pictures.empty());
  // Measured from the base time: the first picture is among the first few.
  EXPECT_LT(pictures.front().pts, 4 * kFrameNs);
  ASSERT_TRUE(run.stopAndWait());
}

// With the graph held up behind its entry point, the entry point fills:
// further pictures are counted as dropped, the taps' threads never wait,
// and the next picture that goes in is marked DISCONT.
TEST_F(RecorderGraph, AFullEntryPointDropsAndMarksTheNextPicture) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("full.mkv"), {makePlan("x264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(run.waitFor("recording"));
  GstElement* entry = run.element("video-src");
  GstElement* queue = run.element("video-queue");
  ASSERT_TRUE(entry && queue);
  EntryWatch watch(entry);
  GstPad* held = gst_element_get_static_pad(queue, "src");
  const gulong block =
      gst_pad_add_probe(held, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, nullptr, nullptr, nullptr);
  EXPECT_TRUE(pumpUntil([&] { return run.recorder->figures().videoDropped >= 10; }));
  const size_t beforeRelease = watch.pictures().size();
  gst_pad_remove_probe(held, block);
  gst_object_unref(held);
  gst_object_unref(queue);
  gst_object_unref(entry);
  EXPECT_TRUE(pumpUntil([&] {
    const auto pictures = watch.pictures();
    for (size_t i = beforeRelease; i < pictures.size(); ++i) {
      if (pictures[i].discont) return true;
    }
    return false;
  }));
  EXPECT_LT(taps.longestPushMs(), 100.0);
  ASSERT_TRUE(run.stopAndWait());
}

// An encoder that stops taking pictures costs the oldest ones in the
// keep-up queue; the taps' threads go on at their pace.
TEST_F(RecorderGraph, AStalledEncoderCostsPicturesNeverTheProducersPace) {
  TestTaps taps;
  ASSERT_TRUE(taps.ok()) << taps.failure();
  RecorderRun run("r1", spec("stall.mkv"), {makePlan("stallh264enc")}, taps);
  std::string error;
  ASSERT_TRUE(run.recorder->start(error)) << error;
  ASSERT_TRUE(pumpUntil([] { return stalledStandIns() == 1; }));
  const uint64_t before = taps.video->buffers();
  ASSERT_TRUE(pumpUntil([&] { return run.recorder->figures().keepUpOverruns >= 30; }));
  // About one second of pictures, every one of them delivered by the tap.
  EXPECT_GE(taps.video->buffers() - before, 25u);
  EXPECT_LT(taps.longestPushMs(), 100.0);
  releaseStalledStandIns();
  run.recorder->stop();
  ASSERT_TRUE(run.waitForEnd());
}

}  // namespace
}  // namespace tolvan::test

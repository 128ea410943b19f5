// Frame surfaces in this process: the sizes they scale to, the rate gate and
// clock times of `push` with times the test makes, the backends a surface
// is built and rebuilt on (GL headless), and one report of a failed write.
#include "output/FrameSurfaces.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/GStreamerEnvironment.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"
#include "support/StderrCapture.h"
#include "support/TestListener.h"
#include "support/TestTaps.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::TestListener;
using test::TestTaps;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

TEST(FrameSurfaceSizes, ProcessorAndGpuSizes) {
  struct Case {
    int32_t w, h, n, d;
    FrameSize processor;
  };
  for (const Case& c : {Case{1920, 1080, 1, 1, {640, 360}}, Case{640, 480, 1, 1, {480, 360}},
                        Case{320, 240, 1, 1, {320, 240}}, Case{8, 8, 1, 1, {16, 16}},
                        Case{320, 240, 2, 1, {640, 240}}, Case{320, 240, 0, 1, {320, 240}}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(processorSize(c.w, c.h, c.n, c.d, 640, 360), c.processor);
  }
  EXPECT_EQ(gpuSize(1080, 1920, 1, 1, 640, 360), (FrameSize{202, 360}));
  EXPECT_EQ(gpuSize(1920, 1080, 1, 1, 640, 360), (FrameSize{640, 360}));
  // Enlarged to fit; a pixel aspect of 2/1 makes 640x480 wide.
  EXPECT_EQ(gpuSize(320, 180, 1, 1, 640, 360), (FrameSize{640, 360}));
  EXPECT_EQ(gpuSize(640, 480, 2, 1, 640, 360), (FrameSize{640, 240}));
}

GstCaps* frameCaps(int width, int height, bool gl = false) {
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, gl ? "RGBA" : "I420",
                                      "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  if (gl) gst_caps_set_features(caps, 0, gst_caps_features_new("memory:GLMemory", nullptr));
  return caps;
}

// One started surface on a silent tap, fed by the test itself.
struct PushRig {
  explicit PushRig(FrameSurfaceSpec spec = {}) {
    spec.port = listener.port();
    spec.token = "tok";
    surface = std::make_unique<FrameSurface>("s", spec, frameSurfaceFallbackBackend(), tap,
                                             nullptr, nullptr);
    std::string message;
    started = surface->start(message);
    EXPECT_TRUE(started) << message;
    caps = frameCaps(64, 36);
    buffer = gst_buffer_new_allocate(nullptr, 64 * 36 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 0x80, 64 * 36 * 3 / 2);
  }
  ~PushRig() {
    surface.reset();
    gst_buffer_unref(buffer);
    gst_caps_unref(caps);
  }
  GstElement* pipeline() const { return surface->pipeline()->pipeline; }
  uint64_t base() const { return gst_element_get_base_time(pipeline()); }
  uint64_t now() const {
    GstClock* clock = gst_element_get_clock(pipeline());
    const uint64_t time = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return time;
  }
  guint64 waiting() const {
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline()), "src");
    guint64 level = 0;
    g_object_get(src, "current-level-buffers", &level, nullptr);
    gst_object_unref(src);
    return level;
  }
  // Pushes once the appsrc has taken what came before, so only the rate
  // gate and the times decide.
  bool push(uint64_t clockTime) {
    EXPECT_TRUE(test::pumpUntil([&] { return waiting() == 0; }));
    return surface->push(buffer, caps, clockTime);
  }

  TestListener listener;
  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  std::unique_ptr<FrameSurface> surface;
  bool started = false;
  GstCaps* caps = nullptr;
  GstBuffer* buffer = nullptr;
};

TEST(FrameSurfacePush, RateGateAndFrameTimes) {
  PushRig rig;
  ASSERT_TRUE(rig.started);
  // The first frame passes whatever its time.
  const uint64_t first = rig.now();
  ASSERT_TRUE(rig.push(first));
  EXPECT_EQ(rig.surface->lastFrameTime(), first);
  EXPECT_FALSE(rig.push(first + 29'166'666));
  EXPECT_EQ(rig.surface->lastFrameTime(), first);
  EXPECT_TRUE(rig.push(first + 29'166'667));

  // Times 1 s or more from the clock, or before the base time, are replaced
  // by the clock's time.
  for (const auto& make : std::vector<std::function<uint64_t()>>{
           [&] { return rig.now() + 1'500'000'000; },
           [&] { return rig.now() - 1'500'000'000; },
           [&] { return rig.base() - 1; },
           [&] { return uint64_t{GST_CLOCK_TIME_NONE}; }}) {
    // Past the rate gate: a frame interval of the clock and more.
    std::this_thread::sleep_for(80ms);
    const uint64_t given = make();
    const uint64_t before = rig.now();
    ASSERT_TRUE(rig.push(given));
    const uint64_t taken = rig.surface->lastFrameTime().value();
    EXPECT_NE(taken, given);
    EXPECT_GE(taken, before);
    EXPECT_LE(taken, rig.now());
  }

  // A time at or before the last one is judged and stamped by the clock's
  // time instead: held back while the clock is short of a frame interval
  // past the last, so that frames due before a first one never go out
  // together, and let through at the clock's time once it is past.
  std::this_thread::sleep_for(80ms);
  const uint64_t ahead = rig.now() + 100'000'000;
  ASSERT_TRUE(rig.push(ahead));
  EXPECT_FALSE(rig.push(first));
  EXPECT_FALSE(rig.push(ahead));
  EXPECT_EQ(rig.surface->lastFrameTime(), ahead);
  std::this_thread::sleep_for(150ms);
  const uint64_t before = rig.now();
  ASSERT_TRUE(rig.push(first));
  EXPECT_GE(rig.surface->lastFrameTime().value(), before);
  EXPECT_LE(rig.surface->lastFrameTime().value(), rig.now());
}

TEST(FrameSurfacePush, FpsAndQualityAreClamped) {
  struct Case {
    int32_t fps;
    int32_t quality;
    uint64_t interval;  // the smallest gap that passes
    int expectedQuality;
  };
  for (const Case& c : {Case{0, 0, 875'000'000, 1}, Case{100, 200, 14'583'333, 100},
                        Case{5, 80, 175'000'000, 80}}) {
    SCOPED_TRACE(c.fps);
    FrameSurfaceSpec spec;
    spec.fps = c.fps;
    spec.quality = c.quality;
    PushRig rig(spec);
    ASSERT_TRUE(rig.started);
    GstElement* jpeg = gst_bin_get_by_name(GST_BIN(rig.pipeline()), "jpeg");
    int quality = 0;
    g_object_get(jpeg, "quality", &quality, nullptr);
    gst_object_unref(jpeg);
    EXPECT_EQ(quality, c.expectedQuality);
    const uint64_t first = rig.now();
    ASSERT_TRUE(rig.push(first));
    EXPECT_FALSE(rig.push(first + c.interval - 1));
    EXPECT_TRUE(rig.push(first + c.interval));
  }
}

TEST(FrameSurfacePush, TwoWaitingBuffersDropTheFrameAndKeepTheLastTime) {
  PushRig rig;
  ASSERT_TRUE(rig.started);
  // A paused live source takes nothing more: pushed frames wait in it.
  gst_element_set_state(rig.pipeline(), GST_STATE_PAUSED);
  uint64_t time = rig.now();
  std::optional<uint64_t> lastAccepted;
  bool dropped = false;
  for (int i = 0; i < 5 && !dropped; ++i, time += 40'000'000) {
    if (rig.surface->push(rig.buffer, rig.caps, time)) {
      lastAccepted = time;
    } else {
      dropped = true;
      EXPECT_EQ(rig.waiting(), 2u);
    }
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(rig.surface->lastFrameTime(), lastAccepted);
}

TEST(FrameSurfaceLife, DescribeRemoveAndStop) {
  TestListener listener;
  auto tap = std::make_shared<MediaTap>();
  FrameSurfaces surfaces([&](const FrameSurfaceSpec&) { return tap; }, nullptr, nullptr);
  FrameSurfaceSpec spec;
  spec.port = listener.port();
  spec.token = "tok";
  std::string message;
  ASSERT_TRUE(surfaces.set("s", spec, message)) << message;
  const Json described = surfaces.describe();
  ASSERT_EQ(described["surfaces"].size(), 1u);
  const Json& entry = described["surfaces"][0];
  for (const char* key : {"surfaceId", "source", "transport", "sourceId", "width", "height", "fps",
                          "dropped", "frames", "bytes", "pipeline"}) {
    EXPECT_TRUE(entry.contains(key)) << key;
  }
  EXPECT_EQ(entry["surfaceId"], "s");
  EXPECT_TRUE(entry["sourceId"].is_null());
  EXPECT_TRUE(entry["dropped"].is_null());
  EXPECT_EQ(entry["pipeline"]["id"], "frames-s");
  EXPECT_FALSE(surfaces.remove("unknown"));
  EXPECT_TRUE(surfaces.remove("s"));
  EXPECT_FALSE(surfaces.remove("s"));

  FrameSurface surface("t", spec, frameSurfaceFallbackBackend(), tap, nullptr, nullptr);
  ASSERT_TRUE(surface.start(message)) << message;
  surface.stop();
  surface.stop();
  EXPECT_EQ(surface.pipeline(), nullptr);
  EXPECT_FALSE(tap->hasConsumers());
}

// The surfaces of one picture tap, with a provider the test switches and a
// count of the pipelines each surface built.
struct BackendRig {
  explicit BackendRig(bool glFrames) {
    TestTaps::Options options;
    options.gl = glFrames;
    options.sound = false;
    taps = std::make_unique<TestTaps>(options);
  }
  std::optional<CompositionBackend> composed;
  std::atomic<int> pipelinesBuilt{0};
  TestListener listener;
  std::unique_ptr<TestTaps> taps;
  FrameSurfaces surfaces{[this](const FrameSurfaceSpec&) { return taps->video; },
                         [this] { return composed; },
                         [this](const std::string&) {
                           ++pipelinesBuilt;
                           return ManagedPipeline::Callbacks{};
                         }};
  bool set() {
    FrameSurfaceSpec spec;
    spec.port = listener.port();
    spec.token = "tok";
    std::string message;
    const bool ok = surfaces.set("s", spec, message);
    EXPECT_TRUE(ok) << message;
    return ok;
  }
  // Frames keep reaching the app.
  bool framesFlow() {
    const size_t before = listener.received(0).size();
    return test::pumpUntil([&] { return listener.received(0).size() > before + 1000; });
  }
  bool hasElement(const char* name) {
    GstElement* element =
        gst_bin_get_by_name(GST_BIN(surfaces.find("s")->pipeline()->pipeline), name);
    if (element) gst_object_unref(element);
    return element != nullptr;
  }
};

TEST(FrameSurfaceBackends, NothingComposedThenGlFramesRebuildOnceOntoGl) {
  test::StderrCapture stderrLines;
  BackendRig rig(true);
  ASSERT_TRUE(rig.taps->ok()) << rig.taps->failure();
  ASSERT_TRUE(rig.set());
  EXPECT_EQ(rig.surfaces.find("s")->backend().id, "cpu");
  EXPECT_EQ(rig.surfaces.find("s")->backend().memory, nullptr);
  rig.composed = *findCompositionBackend("gl");
  ASSERT_TRUE(test::pumpUntil([&] { return rig.surfaces.find("s")->backend().id == "gl"; }));
  ASSERT_TRUE(rig.framesFlow());
  EXPECT_TRUE(rig.hasElement("gpu-scale"));
  EXPECT_TRUE(rig.hasElement("download"));
  EXPECT_EQ(rig.pipelinesBuilt, 2);
  EXPECT_EQ(rig.listener.connections(), 1u);
  EXPECT_EQ(rig.listener.received(0).substr(0, 4), "tok\n");
  EXPECT_EQ(test::linesWithMessage(stderrLines.text(),
                                   "Frame surface s: frames arrive in another memory than it was "
                                   "built for — rebuilt for the gl backend")
                .size(),
            1u);
}

TEST(FrameSurfaceBackends, SystemMemoryFramesOnGlMoveToTheFallback) {
  BackendRig rig(false);
  ASSERT_TRUE(rig.taps->ok()) << rig.taps->failure();
  rig.composed = *findCompositionBackend("gl");
  ASSERT_TRUE(rig.set());
  EXPECT_EQ(rig.surfaces.find("s")->backend().id, "gl");
  ASSERT_TRUE(test::pumpUntil([&] { return rig.surfaces.find("s")->backend().id == "cpu"; }));
  ASSERT_TRUE(rig.framesFlow());
  // Built twice, never again: the fallback reads these frames.
  EXPECT_EQ(rig.pipelinesBuilt, 2);
  EXPECT_FALSE(rig.hasElement("download"));
}

TEST(FrameSurfaceBackends, FramesNoBackendReadsFailTheSurfaceOnce) {
  test::LogCapture log;
  BackendRig rig(true);
  ASSERT_TRUE(rig.taps->ok()) << rig.taps->failure();
  rig.composed = *findCompositionBackend("cpu");
  // GL frames while Program composes on the CPU: neither that backend nor
  // the fallback reads them.
  ASSERT_TRUE(rig.set());
  const std::string warning =
      "Frame surface s stopped: The frames arrive in a memory this frame surface can't read";
  ASSERT_TRUE(test::pumpUntil([&] { return rig.surfaces.find("s") == nullptr; }));
  test::pumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(log.count(LogLevel::WARNING, warning), 1);
  EXPECT_EQ(rig.pipelinesBuilt, 1);
}

TEST(FrameSurfaceFailures, AFailedWriteIsReportedOnce) {
  test::LogCapture log;
  TestListener listener({TestListener::Mode::CLOSE_AFTER_TOKEN});
  TestTaps::Options options;
  options.sound = false;
  TestTaps taps(options);
  ASSERT_TRUE(taps.ok()) << taps.failure();
  std::atomic<int> errors{0};
  FrameSurfaces surfaces([&](const FrameSurfaceSpec&) { return taps.video; }, nullptr,
                         [&](const std::string&) {
                           ManagedPipeline::Callbacks callbacks;
                           callbacks.onError = [&](const PipelineError&) { ++errors; };
                           return callbacks;
                         });
  FrameSurfaceSpec spec;
  spec.port = listener.port();
  spec.token = "tok";
  std::string message;
  ASSERT_TRUE(surfaces.set("s", spec, message)) << message;
  ASSERT_TRUE(test::pumpUntil([&] { return surfaces.find("s") == nullptr; }));
  // Whatever the pipeline posts after the write failed has come by now.
  test::pumpUntil([] { return false; }, 500ms);
  int reports = 0;
  for (const auto& line : log.lines()) {
    reports += line.message.rfind("Frame surface s stopped: ", 0) == 0;
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(log.count(LogLevel::WARNING, "Frame surface s stopped: Internal data stream error."),
            0);
}

TEST(FrameSurfaceFailures, ALateFailureRemovesNoReplacement) {
  test::LogCapture log;
  TestListener closing({TestListener::Mode::CLOSE_AFTER_TOKEN});
  TestListener reading;
  TestTaps::Options options;
  options.sound = false;
  TestTaps taps(options);
  ASSERT_TRUE(taps.ok()) << taps.failure();
  FrameSurfaces surfaces([&](const FrameSurfaceSpec&) { return taps.video; }, nullptr, nullptr);
  FrameSurfaceSpec spec;
  spec.port = closing.port();
  spec.token = "tok";
  std::string message;
  ASSERT_TRUE(surfaces.set("s", spec, message)) << message;
  // The warning is out and the removal waits for the next main-loop turn.
  ASSERT_TRUE(test::pumpUntil([&] {
    for (const auto& line : log.lines()) {
      if (line.message.rfind("Frame surface s stopped: ", 0) == 0) return true;
    }
    return false;
  }));
  spec.port = reading.port();
  ASSERT_TRUE(surfaces.set("s", spec, message)) << message;
  test::pumpUntil([] { return false; }, 300ms);
  ASSERT_NE(surfaces.find("s"), nullptr);
  EXPECT_TRUE(test::pumpUntil([&] { return reading.received(0).size() > 1000; }));
}

}  // namespace
}  // namespace tolvan

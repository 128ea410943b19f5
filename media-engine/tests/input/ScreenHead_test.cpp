// The screen head under Xvfb (white, "-wr"): the capture rate it asks for,
// the format it converts to for each backend, what it asks of ximagesrc,
// and a white screen without its cursor filling Program in a production
// engine in this process. Its own process: the X display is set before
// GStreamer starts.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "production/ProductionHarness.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/TapPicture.h"
#include "support/XvfbDisplay.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

// Puts a virtual X screen in place for the whole process. The test objects don't hold it: the
// environment keeps it alive until TearDown, after the last test.
class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    // 320x180 is also the size the engine is configured to below, so a screen pixel and a Program
    // pixel match one to one and (319, 179) is the last of both.
    display_ = std::make_unique<test::XvfbDisplay>(320, 180);
    // A fatal failure here returns before DISPLAY is set, and googletest then runs none of the
    // tests.
    ASSERT_FALSE(display_->name().empty()) << "Xvfb didn't start";
    ::setenv("DISPLAY", display_->name().c_str(), 1);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test::XvfbDisplay> display_;
};

// The order of these two lines matters: googletest sets environments up in the order they were
// added and tears them down in reverse, so DISPLAY is set before the next one's SetUp and the X
// server outlives its TearDown.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);
const auto* const kGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Reads the caps a named filter was given, not what was negotiated. A missing filter yields text
// such as "no format", so the comparison fails readably instead of crashing on null. The element,
// the caps and the text are each owned here and released.
std::string capsOf(GstElement* pipeline, const char* name) {
  GstElement* filter = gst_bin_get_by_name(GST_BIN(pipeline), name);
  if (!filter) return "no " + std::string(name);
  GstCaps* caps = nullptr;
  g_object_get(filter, "caps", &caps, nullptr);
  gchar* text = gst_caps_to_string(caps);
  std::string out = text;
  g_free(text);
  gst_caps_unref(caps);
  gst_object_unref(filter);
  return out;
}

TEST(ScreenHead, AsksForTheRateWithin1To120AndTheBackendsFormat) {
  struct Case {
    int32_t fps;
    bool showCursor;
    const char* backend;
    const char* rate;
    const char* format;
  };
  // Rates are clamped to 1-120: 0 becomes 1/1, 240 becomes 120/1, and 25 passes unchanged. The cpu
  // rows expect I420, the gl row BGRx.
  const Case cases[] = {
      {0, true, "cpu", "video/x-raw(ANY), framerate=(fraction)1/1", "video/x-raw, format=(string)I420"},
      {240, false, "cpu", "video/x-raw(ANY), framerate=(fraction)120/1",
       "video/x-raw, format=(string)I420"},
      {25, true, "gl", "video/x-raw(ANY), framerate=(fraction)25/1",
       "video/x-raw, format=(string)BGRx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    InputSource source;
    source.kind = InputSource::kScreen;
    source.screen.fps = c.fps;
    source.screen.showCursor = c.showCursor;
    VideoSurfaceManager surfaces;
    InputPipeline input("s", source, *findCompositionBackend(c.backend), test::gstreamer(),
                        surfaces, std::make_shared<FrameBridge>(), nullptr);
    PipelineError error;
    ASSERT_TRUE(input.start({}, {}, error)) << error.message;
    EXPECT_EQ(input.decoder, "screen");
    GstElement* pipeline = input.pipeline->pipeline;
    EXPECT_EQ(capsOf(pipeline, "capture-rate"), c.rate);
    EXPECT_EQ(capsOf(pipeline, "format"), c.format);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    ASSERT_NE(src, nullptr);
    // Both values start as the opposite of what is expected, so a property that g_object_get
    // leaves unwritten fails the check.
    gboolean pointer = !c.showCursor;
    gboolean damage = TRUE;
    g_object_get(src, "show-pointer", &pointer, "use-damage", &damage, nullptr);
    EXPECT_EQ(pointer, c.showCursor);
    EXPECT_FALSE(damage) << "frames at the capture rate";
    gst_object_unref(src);
    input.stop("test over");
  }
}

TEST(ScreenHead, AWhiteScreenWithoutItsCursorFillsProgram) {
  ::setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
  test::Harness h;
  h.engine->configure({320, 180, 30});
  ScreenConfig screen;
  screen.showCursor = false;
  std::string error;
  ASSERT_TRUE(h.engine->addScreen("s", screen, error, false)) << error;
  h.engine->setProgram("s", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  test::TapPicture program(h.engine->programTap());
  // AYUV white; the Xvfb cursor sits in the middle of the screen.
  const auto white = [](const std::optional<std::array<uint8_t, 4>>& p) {
    return p && (*p)[1] >= 230 && std::abs((*p)[2] - 128) <= 4 && std::abs((*p)[3] - 128) <= 4;
  };
  std::optional<std::array<uint8_t, 4>> middle;
  // Polls until both opposite corners and the centre are white in one pass: the corners show the
  // picture fills Program, the centre that no cursor is drawn. The last centre pixel is kept
  // outside for the failure message.
  EXPECT_TRUE(test::pumpUntil([&] {
    middle = program.pixel(160, 90);
    return white(program.pixel(0, 0)) && white(middle) && white(program.pixel(319, 179));
  })) << program.format() << " "
      << (middle ? std::to_string((*middle)[1]) : std::string("no frame"));
  EXPECT_EQ(h.engine->find("s")->state, "live");
  ::unsetenv("TOLVAN_ENGINE_COMPOSITION");
}

}  // namespace
}  // namespace tolvan

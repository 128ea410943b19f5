// GStreamer without a display: headless GL settings before start, and an
// autovideosink that no longer takes the process down.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "gst/FakeNdiElements.h"
#include "gst/GStreamerPlatform.h"
#include "gst/GStreamerRuntime.h"
#include "support/PlayToEnd.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

GStreamerRuntime g_runtime;

class StartHeadless : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GST_GL_PLATFORM", "GST_GL_WINDOW"}) {
      unsetenv(name);
    }
    test::StderrCapture capture;
    std::string error;
    ASSERT_TRUE(g_runtime.initialize(nullptr, nullptr, error)) << error;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartHeadless);

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(HeadlessStart, GlRunsOnAnEglDevice) {
  EXPECT_EQ(variable("GST_GL_PLATFORM"), "egl");
  EXPECT_EQ(variable("GST_GL_WINDOW"), "egl-device");
}

TEST(HeadlessStart, DirectFbSinkIsNeverAutoPicked) {
  GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink");
  if (!feature) GTEST_SKIP() << "no dfbvideosink in this registry";
  EXPECT_EQ(gst_plugin_feature_get_rank(feature), static_cast<guint>(GST_RANK_NONE));
  gst_object_unref(feature);
}

void runAutoVideoSink() {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc num-buffers=3 ! video/x-raw,width=64,height=48 ! autovideosink", &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  // Sinks probed on the way (Wayland's client library) may print plain
  // lines of their own; kept out of the test output, only the outcome counts.
  test::StderrCapture capture;
  const std::string outcome = test::playToEnd(pipeline, 30 * GST_SECOND);
  capture.text();
  EXPECT_EQ(outcome, "eos");
  gst_object_unref(pipeline);
}

TEST(HeadlessStart, AutoVideoSinkRunsWithoutADisplay) {
  // With headless GL the GL sink takes the pictures.
  runAutoVideoSink();
  // With GL unusable autovideosink goes down its whole list, which must not
  // reach the DirectFB sink.
  test::ScopedVariable platform("GST_GL_PLATFORM", "glx");
  test::ScopedVariable window("GST_GL_WINDOW", "gbm");
  runAutoVideoSink();
}

TEST(HeadlessEnvironment, SettingsOnlyWithoutDisplayAndUserChoice) {
  using V = std::optional<std::string>;
  struct Case {
    V display, wayland, platform, window;
    V expectedPlatform, expectedWindow;
  } cases[] = {
      {{}, {}, {}, {}, "egl", "egl-device"},
      {std::string(""), std::string(""), {}, {}, "egl", "egl-device"},
      {":0", {}, {}, {}, {}, {}},
      {{}, "wayland-0", {}, {}, {}, {}},
      {{}, {}, "glx", {}, "glx", "egl-device"},
      {{}, {}, {}, "gbm", "egl", "gbm"},
      {{}, {}, "egl", "surfaceless", "egl", "surfaceless"},
  };
  for (const auto& c : cases) {
    test::ScopedVariable display("DISPLAY", c.display ? c.display->c_str() : nullptr);
    test::ScopedVariable wayland("WAYLAND_DISPLAY", c.wayland ? c.wayland->c_str() : nullptr);
    test::ScopedVariable platform("GST_GL_PLATFORM", c.platform ? c.platform->c_str() : nullptr);
    test::ScopedVariable window("GST_GL_WINDOW", c.window ? c.window->c_str() : nullptr);
    gst_platform::prepareEnvironment();
    const std::string label = c.display.value_or("-") + "/" + c.wayland.value_or("-") + "/" +
                              c.platform.value_or("-") + "/" + c.window.value_or("-");
    EXPECT_EQ(variable("GST_GL_PLATFORM"), c.expectedPlatform) << label;
    EXPECT_EQ(variable("GST_GL_WINDOW"), c.expectedWindow) << label;
  }
}

}  // namespace
}  // namespace tolvan

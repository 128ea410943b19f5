// With GST_DEBUG set, GStreamer picks its own thresholds, and its messages
// still leave the process only as engine log lines.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/Log.h"
#include "gst/GStreamerRuntime.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

GStreamerRuntime g_runtime;
// What the start wrote. It runs once, before the tests, so its output is kept for a later check.
std::string g_startLog;
GST_DEBUG_CATEGORY_STATIC(variableCategory);

class StartWithGstDebug : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before the start because GStreamer reads it while initializing. Level 4 is INFO and 1 is
    // ERROR.
    setenv("GST_DEBUG", "tolvanvariable:4,filesrc:1", 1);
    log::setLevel(LogLevel::DEBUG);
    test::StderrCapture capture;
    std::string error;
    const bool started = g_runtime.initialize(nullptr, nullptr, error);
    // Read before the assertion, which leaves SetUp on failure.
    g_startLog = capture.text();
    ASSERT_TRUE(started) << error;
    // GStreamer applies the variable's thresholds to categories created later too, so this one
    // starts at INFO. The 0 is its colour, not a level.
    GST_DEBUG_CATEGORY_INIT(variableCategory, "tolvanvariable", 0, "variable test");
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartWithGstDebug);

TEST(GstDebugVariable, ThresholdsComeFromTheVariable) {
  // The variable names two categories and no bare level, so the default threshold stays at
  // GStreamer's own.
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_DEFAULT);
  EXPECT_EQ(gst_debug_category_get_threshold(variableCategory), GST_LEVEL_INFO);

  test::StderrCapture capture;
  GST_CAT_INFO(variableCategory, "info reaches the engine log");
  GST_CAT_DEBUG(variableCategory, "debug stays below the threshold");
  const std::string text = capture.text();
  EXPECT_TRUE(test::rawLines(text).empty()) << text;
  const auto lines = test::jsonLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["category"], "tolvanvariable");
  EXPECT_NE(lines[0]["message"].get<std::string>().find("info reaches the engine log"),
            std::string::npos);
}

TEST(GstDebugVariable, NothingRawOnStandardError) {
  // filesrc is held at ERROR by the variable, so its warning is not written;
  // the category's error line is, as JSON.
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  g_object_set(source, "location", "/nonexistent/tolvan-missing-file", nullptr);
  test::StderrCapture capture;
  // filesrc opens its file on the way to PAUSED, so the missing path makes it complain here. It
  // must be back in NULL before its last reference goes.
  gst_element_set_state(source, GST_STATE_PAUSED);
  gst_element_set_state(source, GST_STATE_NULL);
  GST_CAT_ERROR(variableCategory, "an error line");
  const std::string text = capture.text();
  gst_object_unref(source);
  EXPECT_TRUE(test::rawLines(text).empty()) << text;
  for (const auto& line : test::jsonLines(text)) EXPECT_NE(line.value("category", ""), "filesrc");
  // Proves that the capture worked: on empty text the checks above would pass without testing
  // anything.
  EXPECT_FALSE(test::jsonLines(text).empty()) << text;
  EXPECT_TRUE(test::rawLines(g_startLog).empty()) << g_startLog;
}

}  // namespace
}  // namespace tolvan

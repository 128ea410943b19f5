// GStreamer's start in a process of its own: the start lines, the debug
// threshold, the registry queries and the log bridge.
#include "gst/GStreamerRuntime.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/Log.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

// Started once for the whole process and shared by the tests, which therefore must not shut it
// down.
GStreamerRuntime g_runtime;
std::string g_startLog;
bool g_started = false;

class StartGStreamer : public ::testing::Environment {
 public:
  void SetUp() override {
    // Either variable, inherited from the shell, would change what is tested: GST_DEBUG the
    // default threshold, the other one the start lines.
    unsetenv("GST_DEBUG");
    unsetenv("TOLVAN_ENGINE_TEST_HARDWARE");
    // The bridge tests count on DEBUG as the engine's level, so a test that changes it has to put
    // it back.
    log::setLevel(LogLevel::DEBUG);
    test::StderrCapture capture;
    std::string error;
    g_started = g_runtime.initialize(nullptr, nullptr, error);
    // Taken before the assertion, so the output is kept even when the start fails.
    g_startLog = capture.text();
    ASSERT_TRUE(g_started) << error;
  }
};
// Runs while globals are initialized, before main, so the environment is known when the tests
// start. GoogleTest owns the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

TEST(GStreamerStart, LogsVersionAndPluginCountOnce) {
  // Built from the runtime's own answers, so the test holds for whatever version and plugins are
  // installed.
  const std::string expected = "Initialized " + g_runtime.versionString() + " (" +
                               std::to_string(g_runtime.pluginCount()) + " plugins)";
  const auto lines = test::linesWithMessage(g_startLog, expected);
  ASSERT_EQ(lines.size(), 1u) << g_startLog;
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["subsystem"], "GSTREAMER");
  // The comparison above would also match a count of 0, so the count is checked by itself.
  EXPECT_GT(g_runtime.pluginCount(), 10u);
  EXPECT_TRUE(test::rawLines(g_startLog).empty()) << g_startLog;
}

TEST(GStreamerStart, VersionMatchesTheLibrary) {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  // Asks the loaded library, while the GST_VERSION macros further down come from the headers: the
  // test also fails when the two differ. The nano part is in the array but not in the number, so
  // 1, 2, 3 and 0 would give "1.2.3".
  gst_version(&major, &minor, &micro, &nano);
  const auto v = g_runtime.version();
  EXPECT_EQ(v, (std::array<unsigned, 4>{major, minor, micro, nano}));
  EXPECT_EQ(g_runtime.versionNumber(), std::to_string(major) + "." + std::to_string(minor) + "." +
                                           std::to_string(micro));
  EXPECT_EQ(g_runtime.versionNumber(),
            std::to_string(GST_VERSION_MAJOR) + "." + std::to_string(GST_VERSION_MINOR) + "." +
                std::to_string(GST_VERSION_MICRO));
  EXPECT_EQ(g_runtime.versionString(), "GStreamer " + g_runtime.versionNumber());
}

TEST(GStreamerStart, ReportsNdiUnavailableWithoutThePlugin) {
  // Either element alone is enough to skip, since the reason checked below is the one for a
  // missing plugin.
  if (g_runtime.hasElement("ndisrc") || g_runtime.hasElement("ndisink")) {
    GTEST_SKIP() << "this machine has GStreamer's NDI plugin";
  }
  const std::string reason = "GStreamer's NDI plugin isn't installed for the media engine";
  const auto lines = test::linesWithMessage(g_startLog, "NDI not available: " + reason);
  ASSERT_EQ(lines.size(), 1u) << g_startLog;
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["subsystem"], "GSTREAMER");

  const NdiSupport ndi = g_runtime.ndiSupport();
  EXPECT_FALSE(ndi.receive);
  EXPECT_FALSE(ndi.send);
  EXPECT_EQ(ndi.pluginVersion, "");
  EXPECT_EQ(ndi.pluginPath, "");
  EXPECT_EQ(ndi.reason, reason);
  // The argument picks the direction, false for input and true for output. The reason after it is
  // the same text as in the log line and in ndiSupport().
  EXPECT_EQ(g_runtime.ndiUnavailable(false),
            "NDI input isn't available in the media engine: " + reason);
  EXPECT_EQ(g_runtime.ndiUnavailable(true),
            "NDI output isn't available in the media engine: " + reason);
}

TEST(GStreamerStart, NoSimulatedHardwareWithoutTheVariable) {
  for (const auto& line : test::jsonLines(g_startLog)) {
    EXPECT_EQ(line.value("message", "").find("Simulating weaker hardware"), std::string::npos);
  }
}

TEST(GStreamerStart, SecondInitializeDoesNothing) {
  test::StderrCapture capture;
  // A marker that shows whether the second call writes to the error. The empty capture shows that
  // the start lines aren't written again.
  std::string error = "untouched";
  EXPECT_TRUE(g_runtime.initialize(nullptr, nullptr, error));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(g_runtime.initialized());
}

TEST(GStreamerStart, ShutdownBeforeInitializeDoesNothing) {
  GStreamerRuntime other;
  // GStreamer's state belongs to the process and can't be initialized again after gst_deinit, so a
  // runtime that never started must leave it alone, or the tests after this one would break.
  other.shutdown();
  EXPECT_FALSE(other.initialized());
  // GStreamer itself still runs for the started runtime.
  EXPECT_TRUE(gst_is_initialized());
}

TEST(GStreamerStart, DefaultThresholdIsWarningWithoutGstDebug) {
  // GStreamer's own default is lower, so this level was set by the runtime's start. It depends on
  // GST_DEBUG having been unset before.
  EXPECT_EQ(gst_debug_get_default_threshold(), GST_LEVEL_WARNING);
}

TEST(GStreamerRegistry, HasElementAndPluginElements) {
  EXPECT_TRUE(g_runtime.hasElement("fakesink"));
  EXPECT_TRUE(g_runtime.hasElement("videotestsrc"));
  EXPECT_FALSE(g_runtime.hasElement("no-such-element"));
  EXPECT_FALSE(g_runtime.hasElement(""));

  const auto core = g_runtime.elementsOfPlugin("coreelements");
  ASSERT_FALSE(core.empty());
  EXPECT_NE(std::find(core.begin(), core.end(), "fakesink"), core.end());
  EXPECT_NE(std::find(core.begin(), core.end(), "identity"), core.end());
  for (const auto& name : core) {
    // The lookup returns a new reference, released at the end of the loop body. Going back from
    // the name to its plugin shows that no other plugin's element slipped in.
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    ASSERT_NE(factory, nullptr) << name;
    EXPECT_STREQ(gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)), "coreelements");
    gst_object_unref(factory);
  }
  EXPECT_EQ(std::find(core.begin(), core.end(), "videotestsrc"), core.end());
  // An unknown plugin gives an empty list, not a failure.
  EXPECT_TRUE(g_runtime.elementsOfPlugin("no-such-plugin").empty());

  // Typefinders and device providers of a plugin are not elements.
  for (const auto& name : g_runtime.elementsOfPlugin("typefindfunctions")) {
    ADD_FAILURE() << "typefinder listed as element: " << name;
  }
}

// GStreamer's own warning for a missing file, as the engine writes it.
TEST(GStreamerLogBridge, RealWarningArrivesAsJsonLine) {
  // The name "src" is part of the expected text: the bridge puts the object's type and name in
  // front of the message.
  GstElement* source = gst_element_factory_make("filesrc", "src");
  ASSERT_NE(source, nullptr);
  g_object_set(source, "location", "/nonexistent/tolvan-missing-file", nullptr);
  test::StderrCapture capture;
  gst_element_set_state(source, GST_STATE_PAUSED);
  gst_element_set_state(source, GST_STATE_NULL);
  const std::string text = capture.text();
  gst_object_unref(source);

  EXPECT_TRUE(test::rawLines(text).empty()) << text;
  bool found = false;
  for (const auto& line : test::jsonLines(text)) {
    // Other categories may write lines during the state change, so they are passed over; the flag
    // makes sure that a filesrc line was there at all.
    if (line.value("category", "") != "filesrc") continue;
    found = true;
    EXPECT_EQ(line["level"], "WARNING");
    EXPECT_EQ(line["subsystem"], "GSTREAMER");
    const std::string message = line["message"];
    // A search that may match at position 0 alone, in other words a check of the beginning.
    EXPECT_EQ(message.rfind("<GstFileSrc:src> gst_file_src_start: ", 0), 0u) << message;
    EXPECT_NE(message.find("/nonexistent/tolvan-missing-file"), std::string::npos) << message;
  }
  EXPECT_TRUE(found) << text;
}

// A leaky appsrc that drops its oldest picture does so by design: the
// engine counts those drops itself, so GStreamer's line per picture is kept
// out of the log, and appsrc's other warnings still come through.
TEST(GStreamerLogBridge, ALeakyAppsrcsDropsAreNotLoggedItsOtherWarningsAre) {
  // Made first: appsrc's category exists once its plugin is loaded.
  GstElement* appsrc = gst_element_factory_make("appsrc", "leaky");
  ASSERT_NE(appsrc, nullptr);
  GstDebugCategory* appsrcCategory = nullptr;
  // The list belongs to the caller. Each step frees the current link and moves to the next, so the
  // loop runs to its end even after a match; leaving early would leak the rest.
  for (GSList* all = gst_debug_get_all_categories(); all; all = g_slist_delete_link(all, all)) {
    auto* category = static_cast<GstDebugCategory*>(all->data);
    if (std::string(gst_debug_category_get_name(category)) == "appsrc") appsrcCategory = category;
  }
  ASSERT_NE(appsrcCategory, nullptr);
  test::StderrCapture capture;
  // appsrc's own words when its leaky queue drops the oldest buffer.
  gst_debug_log(appsrcCategory, GST_LEVEL_WARNING, "gstappsrc.c", "gst_app_src_push_internal", 1,
                G_OBJECT(appsrc), "Dropping old item buffer: %p, pts 0:00:00.686642085", appsrc);
  // Same category, level and object as the line before, so neither of these can be what keeps that
  // one out of the log.
  gst_debug_log(appsrcCategory, GST_LEVEL_WARNING, "gstappsrc.c", "fn", 1, G_OBJECT(appsrc), "%s",
                "another appsrc warning");
  const std::string text = capture.text();
  gst_object_unref(appsrc);

  const auto lines = test::jsonLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0]["message"], "<GstAppSrc:leaky> fn: another appsrc warning");
}

GST_DEBUG_CATEGORY_STATIC(bridgeCategory);
GST_DEBUG_CATEGORY_STATIC(quietCategory);

TEST(GStreamerLogBridge, BuildsLinesAndMapsLevels) {
  GST_DEBUG_CATEGORY_INIT(bridgeCategory, "tolvanbridge", 0, "log bridge test");
  // Lets the six cases past GStreamer's own threshold; at the default of WARNING the INFO, DEBUG
  // and LOG ones would never reach the bridge.
  gst_debug_category_set_threshold(bridgeCategory, GST_LEVEL_LOG);

  GstElement* named = gst_element_factory_make("identity", "named");
  GstElement* unnamed = gst_element_factory_make("identity", "unnamed");
  // An object without a name: GStreamer names objects itself, so clear it.
  g_free(GST_OBJECT_NAME(unnamed));
  GST_OBJECT_NAME(unnamed) = nullptr;
  // Not a GstObject, so it has no name to show, and its message gets no prefix.
  GObject* plain = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));

  struct Case {
    GstDebugLevel level;
    const char* function;  // GStreamer demands one; empty names none
    GObject* object;
    const char* text;
    const char* expectedLevel;
    const char* expectedMessage;
  } cases[] = {
      {GST_LEVEL_ERROR, "fn", G_OBJECT(named), "e1", "ERROR", "<GstIdentity:named> fn: e1"},
      {GST_LEVEL_WARNING, "", G_OBJECT(named), "w1", "WARNING", "<GstIdentity:named> w1"},
      {GST_LEVEL_FIXME, "fn", nullptr, "f1", "WARNING", "fn: f1"},
      {GST_LEVEL_INFO, "", nullptr, "i1", "INFO", "i1"},
      {GST_LEVEL_DEBUG, "fn", G_OBJECT(unnamed), "d1", "DEBUG", "fn: d1"},
      {GST_LEVEL_LOG, "", plain, "l1", "DEBUG", "l1"},
  };
  test::StderrCapture capture;
  for (const auto& c : cases) {
    gst_debug_log(bridgeCategory, c.level, "file.c", c.function, 1, c.object, "%s", c.text);
  }
  const std::string text = capture.text();

  const auto lines = test::jsonLines(text);
  // Lines and cases are matched by index below, so the counts must agree first.
  ASSERT_EQ(lines.size(), std::size(cases)) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], cases[i].expectedLevel) << i;
    EXPECT_EQ(lines[i]["message"], cases[i].expectedMessage) << i;
    EXPECT_EQ(lines[i]["category"], "tolvanbridge") << i;
    EXPECT_EQ(lines[i]["subsystem"], "GSTREAMER") << i;
  }

  // Below the engine's own threshold nothing is written.
  log::setLevel(LogLevel::WARNING);
  test::StderrCapture quiet;
  // The category's threshold is still LOG, so GStreamer passes this message on and the engine's
  // level is what drops it.
  gst_debug_log(bridgeCategory, GST_LEVEL_INFO, "file.c", "fn", 1, nullptr, "dropped");
  gst_debug_log(bridgeCategory, GST_LEVEL_ERROR, "file.c", "fn", 1, nullptr, "kept");
  const std::string filtered = quiet.text();
  // Put back before the assertions, because a failing ASSERT leaves the test and the ones after it
  // would run at WARNING.
  log::setLevel(LogLevel::DEBUG);
  const auto kept = test::jsonLines(filtered);
  ASSERT_EQ(kept.size(), 1u) << filtered;
  EXPECT_EQ(kept[0]["message"], "fn: kept");

  // GstObject frees its name when it is destroyed, so the one put back must be allocated with
  // GLib, not a literal.
  GST_OBJECT_NAME(unnamed) = g_strdup("unnamed");
  gst_object_unref(named);
  gst_object_unref(unnamed);
  g_object_unref(plain);
}

// Messages below GStreamer's threshold never reach the bridge.
TEST(GStreamerLogBridge, GStreamerThresholdFiltersFirst) {
  // No threshold is set here, so the category takes the default of WARNING. The engine's level is
  // DEBUG at this point, which leaves GStreamer as the one that drops the INFO message.
  GST_DEBUG_CATEGORY_INIT(quietCategory, "tolvanquiet", 0, "threshold test");
  test::StderrCapture capture;
  GST_CAT_INFO(quietCategory, "below the default threshold");
  GST_CAT_WARNING(quietCategory, "at the default threshold");
  const std::string text = capture.text();
  const auto lines = test::jsonLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0]["category"], "tolvanquiet");
  EXPECT_NE(lines[0]["message"].get<std::string>().find("at the default threshold"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvan

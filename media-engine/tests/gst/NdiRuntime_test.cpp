// The NDI runtime search and diagnosis, with a runtime present at start.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/Log.h"
#include "gst/FakeNdiElements.h"
#include "gst/GStreamerRuntime.h"
#include "gst/SharedLibrary.h"
#include "support/BuildPaths.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

// Checks the probing of a library file, the directory search built on it, and the diagnosis that
// joins both with the registered GStreamer elements. The fake libraries live beside the test
// binary, and one runtime object, started before the first test, is shared by the tests. Each
// table row sets the two directory variables and asks that object again, so the expected answers
// follow the environment at the time of the call, not the one at start.
const std::string kFakeDir = std::string(test::testBinaryDir()) + "/gst/fake-ndi";
const std::string kV6Dir = kFakeDir + "/v6";
const std::string kV5Dir = kFakeDir + "/v5";
// A libndi.so.6 that loads and exports NDIlib_destroy but not NDIlib_initialize.
const std::string kNoSymbolDir = kFakeDir + "/nosym";

GStreamerRuntime g_runtime;

class StartWithRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    // The final 1 overwrites a value inherited from the shell, and V5 is cleared below, so the
    // start sees the fake V6 directory alone.
    setenv("NDI_RUNTIME_DIR_V6", kV6Dir.c_str(), 1);
    unsetenv("NDI_RUNTIME_DIR_V5");
    test::StderrCapture capture;
    std::string error;
    ASSERT_TRUE(g_runtime.initialize(nullptr, nullptr, error)) << error;
  }
};
// Initialising this constant registers the environment before main runs the tests; googletest then
// owns and deletes the object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartWithRuntime);

// Bare names go through the system's library search. A hit would fill in the path in rows that
// expect an empty one, so the tests below skip themselves then.
bool systemHasNdiRuntime() {
  std::string ignored;
  for (const auto& name : ndiRuntimeFileNames()) {
    if (probeSharedLibrary(name, "NDIlib_initialize", ignored)) return true;
  }
  return false;
}

TEST(ProbeSharedLibrary, LoadsChecksAndReportsTheFile) {
  struct Case {
    std::string path;
    const char* symbol;
    bool found;
    std::string resolved;  // expected output; "untouched" when not found
  } cases[] = {
      {kV6Dir + "/libndi.so.6", "NDIlib_initialize", true, kV6Dir + "/libndi.so.6"},
      {kV5Dir + "/libndi.so.5", "NDIlib_initialize", true, kV5Dir + "/libndi.so.5"},
      {kNoSymbolDir + "/libndi.so.6", "NDIlib_initialize", false, "untouched"},
      {kNoSymbolDir + "/libndi.so.6", "NDIlib_destroy", true, kNoSymbolDir + "/libndi.so.6"},
      {"/nonexistent/libndi.so.6", "NDIlib_initialize", false, "untouched"},
      {kV6Dir, "NDIlib_initialize", false, "untouched"},
  };
  for (const auto& c : cases) {
    // Seeded anew for each row, so a failed probe that still writes its output is caught.
    std::string out = "untouched";
    EXPECT_EQ(probeSharedLibrary(c.path, c.symbol, out), c.found) << c.path;
    EXPECT_EQ(out, c.resolved) << c.path;
  }
}

// A bare name goes through the library search; the report names the file.
TEST(ProbeSharedLibrary, BareNameResolvesToTheLoadedFile) {
  std::string out;
  ASSERT_TRUE(probeSharedLibrary("libm.so.6", "cos", out));
  EXPECT_NE(out, "libm.so.6");
  EXPECT_EQ(out.front(), '/') << out;
  // Only the directory may vary between machines: "/lib/libm.so.6" is cut after its last slash to
  // "libm.so.6".
  EXPECT_EQ(out.substr(out.rfind('/') + 1), "libm.so.6") << out;
}

TEST(NdiRuntimeSearch, FollowsTheDirectoryVariablesInOrder) {
  if (systemHasNdiRuntime()) GTEST_SKIP() << "an NDI runtime is installed on this machine";
  struct Case {
    // nullopt leaves the variable unset and an empty string sets it to nothing; the table has rows
    // for both.
    std::optional<std::string> v6, v5;
    std::string expected;
  } cases[] = {
      {kV6Dir, std::nullopt, kV6Dir + "/libndi.so.6"},
      {kV6Dir + "/", std::nullopt, kV6Dir + "/libndi.so.6"},
      {std::nullopt, kV5Dir, kV5Dir + "/libndi.so.5"},
      {kV6Dir, kV5Dir, kV6Dir + "/libndi.so.6"},
      // The variable's order decides, not the file name's.
      {kV5Dir, kV6Dir, kV5Dir + "/libndi.so.5"},
      // A library without the entry point is passed over.
      {kNoSymbolDir, kV6Dir, kV6Dir + "/libndi.so.6"},
      {kNoSymbolDir, std::nullopt, ""},
      // Empty: the library search, which finds none here; V5 comes next.
      {std::string(), kV5Dir, kV5Dir + "/libndi.so.5"},
      {std::string(), std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {std::string("/nonexistent"), std::string("/nonexistent/"), ""},
  };
  for (const auto& c : cases) {
    test::ScopedVariable v6("NDI_RUNTIME_DIR_V6", c.v6 ? c.v6->c_str() : nullptr);
    test::ScopedVariable v5("NDI_RUNTIME_DIR_V5", c.v5 ? c.v5->c_str() : nullptr);
    // The path is compared as text, so the row with a trailing slash also demands that no second
    // slash appears before the file name.
    EXPECT_EQ(g_runtime.ndiSupport().runtimePath, c.expected)
        << c.v6.value_or("<unset>") << " / " << c.v5.value_or("<unset>");
  }
}

// Receiving needs ndisrc with ndisrcdemux, sending ndisink with ndisinkcombiner, and neither flag
// depends on the runtime. The reason has an order: no complete pair comes first, then a missing
// runtime, then the missing half. The last row shows it: input elements alone without a runtime
// report the runtime, not the absent output.
TEST(NdiDiagnosis, FollowsRegistryAndRuntime) {
  if (systemHasNdiRuntime() || g_runtime.hasElement("ndisrc") || g_runtime.hasElement("ndisink")) {
    GTEST_SKIP() << "NDI is installed on this machine";
  }
  const std::string noPlugin = "GStreamer's NDI plugin isn't installed for the media engine";
  const std::string noRuntime =
      "the NDI runtime isn't installed (install NDI Tools or the NDI 6 Runtime)";
  const std::string noOutput = "GStreamer's NDI plugin was built without NDI output (ndisink)";
  const std::string noInput = "GStreamer's NDI plugin was built without NDI input (ndisrc)";
  const std::string all[] = {"ndisrc", "ndisrcdemux", "ndisink", "ndisinkcombiner"};
  struct Case {
    std::vector<std::string> elements;
    bool runtime;
    bool receive, send;
    std::string reason;
    bool inputUsable, outputUsable;
  } cases[] = {
      {{}, true, false, false, noPlugin, false, false},
      {{"ndisrc"}, true, false, false, noPlugin, false, false},
      {{"ndisink", "ndisrcdemux"}, true, false, false, noPlugin, false, false},
      {{"ndisrc", "ndisrcdemux"}, true, true, false, noOutput, true, false},
      {{"ndisink", "ndisinkcombiner"}, true, false, true, noInput, false, true},
      {{"ndisrc", "ndisrcdemux", "ndisink"}, true, true, false, noOutput, true, false},
      {{all[0], all[1], all[2], all[3]}, true, true, true, "", true, true},
      {{all[0], all[1], all[2], all[3]}, false, true, true, noRuntime, false, false},
      {{"ndisrc", "ndisrcdemux"}, false, true, false, noRuntime, false, false},
  };
  for (const auto& c : cases) {
    // The elements and both variables must be in place before ndiSupport() is called, and stay so
    // until the row's last check.
    test::FakeNdiElements elements(c.elements);
    test::ScopedVariable v6("NDI_RUNTIME_DIR_V6", c.runtime ? kV6Dir.c_str() : nullptr);
    test::ScopedVariable v5("NDI_RUNTIME_DIR_V5", nullptr);
    const NdiSupport ndi = g_runtime.ndiSupport();
    const std::string label = std::to_string(c.elements.size()) + " elements, runtime " +
                              (c.runtime ? "yes" : "no");
    EXPECT_EQ(ndi.receive, c.receive) << label;
    EXPECT_EQ(ndi.send, c.send) << label;
    EXPECT_EQ(ndi.reason, c.reason) << label;
    // The search doesn't wait for a plugin: the first row has no elements and still reports the
    // path.
    EXPECT_EQ(ndi.runtimePath, c.runtime ? kV6Dir + "/libndi.so.6" : "") << label;
    EXPECT_EQ(ndi.pluginVersion, "") << label;
    EXPECT_EQ(ndi.pluginPath, "") << label;
    // False asks about input and true about output; an empty answer means usable, which takes both
    // the element pair and the runtime.
    EXPECT_EQ(g_runtime.ndiUnavailable(false),
              c.inputUsable ? "" : "NDI input isn't available in the media engine: " + c.reason)
        << label;
    EXPECT_EQ(g_runtime.ndiUnavailable(true),
              c.outputUsable ? "" : "NDI output isn't available in the media engine: " + c.reason)
        << label;
  }
  // The fake elements must leave the registry with their row, or later tests would see them.
  EXPECT_FALSE(g_runtime.hasElement("ndisrc"));
}

}  // namespace
}  // namespace tolvan

// An NDI runtime that appears after start is never used: the diagnosis asks
// for a restart.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst/FakeNdiElements.h"
#include "gst/GStreamerRuntime.h"
#include "gst/SharedLibrary.h"
#include "support/BuildPaths.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

// Initializes one shared GStreamerRuntime with the NDI path variables unset, then points one at a
// fake runtime and checks how the diagnosis changes. The order matters: the environment's SetUp
// runs before the test, so the fake runtime can only appear after start.
const std::string kV6Dir = std::string(test::testBinaryDir()) + "/gst/fake-ndi/v6";

GStreamerRuntime g_runtime;

class StartWithoutRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    // An inherited path could make a runtime available at start, and the restart case would never
    // arise.
    unsetenv("NDI_RUNTIME_DIR_V6");
    unsetenv("NDI_RUNTIME_DIR_V5");
    test::StderrCapture capture;
    std::string error;
    ASSERT_TRUE(g_runtime.initialize(nullptr, nullptr, error)) << error;
  }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership, so
// nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StartWithoutRuntime);

TEST(NdiRestart, RuntimeInstalledAfterStartIsNotUsed) {
  std::string ignored;
  for (const auto& name : ndiRuntimeFileNames()) {
    if (probeSharedLibrary(name, "NDIlib_initialize", ignored)) {
      GTEST_SKIP() << "an NDI runtime is installed on this machine";
    }
  }
  test::FakeNdiElements elements({"ndisrc", "ndisrcdemux", "ndisink", "ndisinkcombiner"});

  const std::string restart =
      "the NDI runtime was installed after the media engine started — restart Tolvan Stream to "
      "use it";
  {
    // Set only within this block; the final check relies on the variable being gone again.
    test::ScopedVariable v6("NDI_RUNTIME_DIR_V6", kV6Dir.c_str());
    const NdiSupport ndi = g_runtime.ndiSupport();
    EXPECT_TRUE(ndi.receive);
    EXPECT_TRUE(ndi.send);
    EXPECT_EQ(ndi.reason, restart);
    // The path stays empty although a runtime can now be found, since it isn't in use.
    EXPECT_EQ(ndi.runtimePath, "");
    EXPECT_EQ(g_runtime.ndiUnavailable(false),
              "NDI input isn't available in the media engine: " + restart);
    EXPECT_EQ(g_runtime.ndiUnavailable(true),
              "NDI output isn't available in the media engine: " + restart);
  }
  // Still missing: the plain missing-runtime sentence comes first.
  const NdiSupport ndi = g_runtime.ndiSupport();
  EXPECT_EQ(ndi.reason, "the NDI runtime isn't installed (install NDI Tools or the NDI 6 Runtime)");
}

}  // namespace
}  // namespace tolvan

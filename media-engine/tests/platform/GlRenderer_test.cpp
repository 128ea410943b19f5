// What this machine's GL reports, through GStreamer's own GL library, and the
// software-only answer the engine takes from it.
#include "platform/linux/GlRenderer.h"

#include <gtest/gtest.h>

#include "capabilities/PlatformFacts.h"
#include "platform/linux/LinuxPlatformFacts.h"
#include "support/GStreamerEnvironment.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

TEST(GlRenderer, GStreamersContextNamesItsRenderer) {
  std::string renderer;
  std::string error;
  ASSERT_TRUE(queryGlRenderer(renderer, error)) << error;
  EXPECT_FALSE(renderer.empty());
  // Without a render node only Mesa's software renderer can answer.
  if (!linux_facts::hasRenderNode("/dev/dri")) {
    EXPECT_TRUE(linux_facts::softwareRenderer(renderer)) << renderer;
  }
  // A second context answers the same: nothing of the first is left over.
  std::string again;
  ASSERT_TRUE(queryGlRenderer(again, error)) << error;
  EXPECT_EQ(again, renderer);
}

TEST(GlRenderer, TheMachinesAnswerIsLoggedOnce) {
  test::StderrCapture capture;
  const SoftwareRendering answer = onlySoftwareRendering();
  const std::string text = capture.text();
  const auto lines = test::jsonLines(text);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0]["message"], answer.note);
  EXPECT_EQ(lines[0]["subsystem"], "GPU");
  if (!linux_facts::hasRenderNode("/dev/dri")) {
    EXPECT_TRUE(answer.only);
    EXPECT_EQ(answer.note, "No DRM render node under /dev/dri");
  } else {
    std::string renderer;
    std::string error;
    const bool made = queryGlRenderer(renderer, error);
    EXPECT_EQ(answer.only, !made || linux_facts::softwareRenderer(renderer)) << answer.note;
  }
}

}  // namespace
}  // namespace tolvan

// The NDI head on the test NDI plug-in: what it asks of ndisrc, that its
// pictures reach the frame bridge and its sound the audio bridge from an
// unsynchronised appsink, and that a source without sound still runs. Its
// own process: the plug-in path is set before GStreamer starts.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "audio/AudioBridge.h"
#include "composition/CompositionBackend.h"
#include "input/InputPipeline.h"
#include "production/FrameBridge.h"
#include "support/GStreamerEnvironment.h"
#include "support/LeanRegistry.h"
#include "support/MainLoopPump.h"
#include "support/TestNdi.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

// Collects the registry settings and the test plug-in in one environment and applies it last, so
// that both are in place when GStreamer reads them.
class PlugIn : public ::testing::Environment {
 public:
  void SetUp() override {
    auto env = test::registryProfileEnv("lean", test::leanPlugins());
    test::addTestNdi(env, true, "Studio=tone");
    test::useRegistryProfileHere(env);
  }
};

// Googletest sets environments up in the order they were registered, and these two are initialised
// from top to bottom. Swapped, GStreamer would start before the plug-in path is set.
const auto* const kPlugIn = ::testing::AddGlobalTestEnvironment(new PlugIn);
const auto* const kGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

TEST(NdiHead, ReceivesForEverAtTheAddressGivenWithSoundUnsynchronised) {
  struct Case {
    const char* name;
    const char* address;
    bool sound;
  };
  // The first source is found by name alone and has sound; the second adds an address and has
  // none.
  const Case cases[] = {
      {"Studio", "", true},
      {"Silent camera", "10.0.0.7:5961", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputSource source;
    source.kind = InputSource::kNdi;
    source.ndi = {c.name, c.address};
    // Surfaces and bridges are new for each case, so the counts below start at zero.
    VideoSurfaceManager surfaces;
    auto frames = std::make_shared<FrameBridge>();
    auto sound = std::make_shared<AudioBridge>();
    InputPipeline input("n", source, *findCompositionBackend("cpu"), test::gstreamer(), surfaces,
                        frames, sound);
    PipelineError error;
    ASSERT_TRUE(input.start({}, {}, error)) << error.message;
    EXPECT_EQ(input.decoder, "ndi");

    GstElement* src = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline), "src");
    ASSERT_NE(src, nullptr);
    gchar* name = nullptr;
    gchar* address = nullptr;
    guint timeout = 0;
    guint connectTimeout = 0;
    g_object_get(src, "ndi-name", &name, "url-address", &address, "timeout", &timeout,
                 "connect-timeout", &connectTimeout, nullptr);
    EXPECT_STREQ(name, c.name);
    if (*c.address) {
      EXPECT_STREQ(address, c.address);
    } else {
      EXPECT_EQ(address, nullptr) << "no address is set";
    }
    // The largest value a guint holds; both variables start at 0, so an unread property fails.
    EXPECT_EQ(timeout, 4294967295u);
    EXPECT_EQ(connectTimeout, 4294967295u);
    g_free(name);
    g_free(address);
    gst_object_unref(src);

    GstElement* handoff = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline), "audio-handoff");
    ASSERT_NE(handoff, nullptr);
    // Starts as TRUE, the value that would fail, so the check depends on the property really being
    // read.
    gboolean sync = TRUE;
    g_object_get(handoff, "sync", &sync, nullptr);
    EXPECT_FALSE(sync);
    gst_object_unref(handoff);

    // Pictures are awaited first in both cases. For the silent source this gives stray sound the
    // time of ten frames to show up before its count is expected to be zero.
    EXPECT_TRUE(test::pumpUntil([&] { return frames->frames.load() >= 10; }));
    EXPECT_EQ(frames->width.load(), 320);
    if (c.sound) {
      EXPECT_TRUE(test::pumpUntil([&] { return sound->received.load() >= 10; }));
    } else {
      EXPECT_EQ(sound->received.load(), 0u);
    }
    input.stop("test over");
  }
}

}  // namespace
}  // namespace tolvan

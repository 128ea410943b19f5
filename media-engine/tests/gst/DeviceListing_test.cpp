/*
 * Puts a device provider with counted probe, start and stop callbacks into GStreamer's registry
 * and checks which of them a call of listDevices makes, and which devices come back. The callbacks
 * and the tests meet in process-wide counters and a flag that makes the start fail; SetUp resets
 * them before each test. Beside it stands a plain provider whose devices a test sets itself, so
 * hiding and filtering can be seen. The names are compared after dropping devices of other types,
 * since the machine may have some of its own.
 */
#include "gst/DeviceListing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/GstTest.h"
#include "support/TestAudioDevices.h"

namespace tolvan {
namespace {

// ---- a provider that can watch its devices, as PulseAudio's can ----------

std::atomic<int> g_probes{0};
// Counted before the unreachable check, so a failed start counts as well: one good and one failed
// listing give 2 starts but 1 stop.
std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
// Its start fails, as PulseAudio's does without a server.
std::atomic<bool> g_unreachable{false};

// GObject casts between a type and its parent, so the parent structure has to stay the first
// member, here and in the structures below.
struct TolvanWatchingTestProvider {
  GstDeviceProvider parent;
};

struct TolvanWatchingTestProviderClass {
  GstDeviceProviderClass parent_class;
};

GType tolvan_watching_test_provider_get_type();
G_DEFINE_TYPE(TolvanWatchingTestProvider, tolvan_watching_test_provider, GST_TYPE_DEVICE_PROVIDER)

struct TolvanWatchedTestDevice {
  GstDevice parent;
};

struct TolvanWatchedTestDeviceClass {
  GstDeviceClass parent_class;
};

GType tolvan_watched_test_device_get_type();
// The type name registered here is the string ours() compares with, so a rename has to be made in
// both places.
G_DEFINE_TYPE(TolvanWatchedTestDevice, tolvan_watched_test_device, GST_TYPE_DEVICE)

void tolvan_watched_test_device_class_init(TolvanWatchedTestDeviceClass*) {}
void tolvan_watched_test_device_init(TolvanWatchedTestDevice*) {}

// The one camera it knows.
GstDevice* camera() {
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  // The new device carries a floating reference, which the caller must sink or hand to something
  // that does. The caps are released here because the device holds a reference of its own.
  gpointer device =
      g_object_new(tolvan_watched_test_device_get_type(), "display-name", "Watched camera",
                   "device-class", "Video/Source", "caps", caps, nullptr);
  gst_caps_unref(caps);
  return GST_DEVICE(device);
}

GList* watchingProbe(GstDeviceProvider*) {
  ++g_probes;
  // A probe hands its list over with full references, so the floating one is sunk first.
  return g_list_append(nullptr, gst_object_ref_sink(camera()));
}

gboolean watchingStart(GstDeviceProvider* provider) {
  ++g_starts;
  // Leaves before anything is hidden or added, so a failed start has no effect but the count.
  if (g_unreachable) return FALSE;
  // Hides the plain test provider, as PulseAudio's hides ALSA's.
  gst_device_provider_hide_provider(provider, "tolvantestaudioprovider");
  // Takes over the floating reference. A started provider answers from the devices added this way,
  // so the camera is found without a probe.
  gst_device_provider_device_add(provider, camera());
  return TRUE;
}

void watchingStop(GstDeviceProvider*) { ++g_stops; }

void tolvan_watching_test_provider_class_init(TolvanWatchingTestProviderClass* klass) {
  GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  // Set although the tests expect no probe: without it a listing that probed would go unnoticed.
  providerClass->probe = watchingProbe;
  providerClass->start = watchingStart;
  providerClass->stop = watchingStop;
  gst_device_provider_class_set_static_metadata(providerClass, "Tolvan watching test provider",
                                                "Video/Source", "A camera it watches", "tolvan");
}

void tolvan_watching_test_provider_init(TolvanWatchingTestProvider*) {}

gboolean registerWatching(GstPlugin* plugin) {
  return gst_device_provider_register(plugin, "tolvanwatchingtestprovider", GST_RANK_PRIMARY,
                                      tolvan_watching_test_provider_get_type());
}

class DeviceListingTest : public test::GstTest {
 protected:
  static void SetUpTestSuite() {
    // Registering a plugin needs an initialized GStreamer, so the base class's set-up comes first.
    GstTest::SetUpTestSuite();
    test::registerTestAudioDevices();
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "tolvanwatchingtest",
                               "A test provider that watches", registerWatching, "1.0", "LGPL",
                               "tolvan", "tolvan", "tolvan");
  }
  void SetUp() override {
    g_probes = g_starts = g_stops = 0;
    g_unreachable = false;
  }
  // Empties the plain provider, so one test's devices don't turn up in the next.
  void TearDown() override { test::setTestAudioDevices({}); }

  // The display names of the listed devices of the two test providers, in
  // order: the machine's own providers may list devices too.
  static std::vector<std::string> ours(std::initializer_list<const char*> classes) {
    std::vector<std::string> names;
    for (GstDevice* device : listDevices(classes)) {
      const std::string type = G_OBJECT_TYPE_NAME(device);
      if (type != test::kTestAudioDeviceType && type != "TolvanWatchedTestDevice") continue;
      // The name is a copy the caller frees; a device without one is listed as an empty string.
      gchar* name = gst_device_get_display_name(device);
      names.emplace_back(name ? name : "");
      g_free(name);
    }
    return names;
  }
};

TEST_F(DeviceListingTest, AProviderThatWatchesIsStartedReadAndStoppedEachTimeNeverProbed) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ours({"Video/Source"}), std::vector<std::string>{"Watched camera"});
  }
  EXPECT_EQ(g_probes, 0);
  EXPECT_EQ(g_starts, 3);
  EXPECT_EQ(g_stops, 3);
  // A factory hands out one shared provider instance, so this is the provider the listings
  // started, and it shows whether one of them left it running.
  GstDeviceProvider* provider =
      gst_device_provider_factory_get_by_name("tolvanwatchingtestprovider");
  ASSERT_NE(provider, nullptr);
  EXPECT_FALSE(gst_device_provider_is_started(provider));
  gst_object_unref(provider);
}

TEST_F(DeviceListingTest, AProviderThatCannotStartListsNothingAndHidesNothing) {
  test::setTestAudioDevices({{"Plain camera", "Video/Source", "video/x-raw", "", ""}});
  // Started, it hides the plain provider's devices, as a device monitor does.
  EXPECT_EQ(ours({"Video/Source"}), std::vector<std::string>{"Watched camera"});

  // The plain camera comes back, so the hiding done by the first listing doesn't outlast it. No
  // probe is made in place of the failed start either.
  g_unreachable = true;
  EXPECT_EQ(ours({"Video/Source"}), std::vector<std::string>{"Plain camera"});
  EXPECT_EQ(g_probes, 0);
  EXPECT_EQ(g_starts, 2);
  EXPECT_EQ(g_stops, 1) << "a failed start is the provider's own to undo";
}

TEST_F(DeviceListingTest, OnlyDevicesOfTheClassesAskedAndWithCapsAreListed) {
  // Keeps the watching provider out: started, it would add its own camera and hide the devices set
  // below.
  g_unreachable = true;
  test::setTestAudioDevices({
      {"Mic", "Audio/Source", "audio/x-raw", "", ""},
      {"Speakers", "Audio/Sink", "audio/x-raw", "", ""},
      {"Camera", "Video/Source", "video/x-raw", "", ""},
      {"Capless mic", "Audio/Source", "", "", ""},
  });
  EXPECT_EQ(ours({"Audio/Source"}), std::vector<std::string>{"Mic"});
  // The devices come in the order they were set, Mic before Camera, though the classes were asked
  // for the other way round. The capless microphone is missing despite its matching class.
  EXPECT_EQ(ours({"Video/Source", "Audio/Source"}), (std::vector<std::string>{"Mic", "Camera"}));
  EXPECT_EQ(ours({"Audio/Sink"}), std::vector<std::string>{"Speakers"});
}

}  // namespace
}  // namespace tolvan

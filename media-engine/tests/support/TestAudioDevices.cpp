/*
 * Keeps a mutex-guarded list of device specs and turns it into GstDevice objects whenever
 * GStreamer probes the provider. Registration installs the provider through a static plugin;
 * setting devices only swaps the list, so a probe builds new objects from what the list holds at
 * that moment. Each device carries its element description, from which createElement builds the
 * element when asked.
 */
#include "support/TestAudioDevices.h"

#include <gst/gst.h>

#include <cstring>
#include <mutex>

#include "support/TestCaptureSource.h"

namespace {

std::mutex g_lock;
std::vector<tolvan::test::TestAudioDeviceSpec> g_devices;

// ---- the device ---------------------------------------------------------

struct TolvanTestAudioDevice {
  // Must stay the first field: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GstDevice parent;
  // The device's own copy of the spec's description, freed in deviceFinalize.
  gchar* element;
};

struct TolvanTestAudioDeviceClass {
  GstDeviceClass parent_class;
};

GType tolvan_test_audio_device_get_type();
G_DEFINE_TYPE(TolvanTestAudioDevice, tolvan_test_audio_device, GST_TYPE_DEVICE)

GstElement* createElement(GstDevice* device, const gchar* name) {
  auto* self = reinterpret_cast<TolvanTestAudioDevice*>(device);
  const gchar* description = self->element;
  if (!description || !*description) return nullptr;
  GstElement* element = nullptr;
  // Looked for before the space, since a chain such as "videotestsrc is-live=true ! jpegenc" has
  // both. TRUE ghosts the chain's unlinked pads onto the bin.
  if (std::strchr(description, '!')) {
    element = gst_parse_bin_from_description(description, TRUE, nullptr);
  } else if (std::strchr(description, ' ')) {
    // For a single element gst_parse_launch returns the element itself, not a pipeline around it.
    element = gst_parse_launch(description, nullptr);
  } else {
    element = gst_element_factory_make(description, nullptr);
    if (element && g_str_equal(description, "audiotestsrc")) {
      g_object_set(element, "is-live", TRUE, nullptr);
    }
  }
  if (element && name) gst_object_set_name(GST_OBJECT(element), name);
  return element;
}

void deviceFinalize(GObject* object) {
  g_free(reinterpret_cast<TolvanTestAudioDevice*>(object)->element);
  // Chained up last, because the parent's finalize ends the object's life.
  G_OBJECT_CLASS(tolvan_test_audio_device_parent_class)->finalize(object);
}

void tolvan_test_audio_device_class_init(TolvanTestAudioDeviceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = deviceFinalize;
  GST_DEVICE_CLASS(klass)->create_element = createElement;
}

void tolvan_test_audio_device_init(TolvanTestAudioDevice* self) { self->element = nullptr; }

// ---- the provider -------------------------------------------------------

struct TolvanTestAudioProvider {
  GstDeviceProvider parent;
};

struct TolvanTestAudioProviderClass {
  GstDeviceProviderClass parent_class;
};

GType tolvan_test_audio_provider_get_type();
G_DEFINE_TYPE(TolvanTestAudioProvider, tolvan_test_audio_provider, GST_TYPE_DEVICE_PROVIDER)

// A subtype of the device per type name a test asks for; made on the test's
// thread, before a probe looks it up.
GType deviceType(const std::string& name) {
  const GType base = tolvan_test_audio_device_get_type();
  if (name.empty()) return base;
  static std::mutex typeLock;
  std::lock_guard<std::mutex> lock(typeLock);
  // GObject refuses a second registration of a name, so a repeated spec reuses the type.
  if (const GType known = g_type_from_name(name.c_str())) return known;
  GTypeQuery query;
  g_type_query(base, &query);
  // The subtype adds no fields and so takes the base's sizes. Without a class_init of its own it
  // inherits finalize and create_element from the base class.
  return g_type_register_static_simple(base, g_intern_string(name.c_str()), query.class_size,
                                       nullptr, query.instance_size, nullptr, GTypeFlags(0));
}

GstDevice* makeDevice(const tolvan::test::TestAudioDeviceSpec& spec) {
  GstCaps* caps = spec.caps.empty() ? nullptr : gst_caps_from_string(spec.caps.c_str());
  GstStructure* props =
      spec.properties.empty() ? nullptr : gst_structure_from_string(spec.properties.c_str(), nullptr);
  GObject* object = static_cast<GObject*>(g_object_new(
      deviceType(spec.typeName), "display-name",
      spec.displayName.empty() ? nullptr : spec.displayName.c_str(), "device-class",
      spec.deviceClass.c_str(), "caps", caps, "properties", props, nullptr));
  // The device holds its own caps reference and its own copy of the structure, so the local ones
  // are released.
  if (caps) gst_caps_unref(caps);
  if (props) gst_structure_free(props);
  // The description is no GObject property, so it is filled in after construction.
  reinterpret_cast<TolvanTestAudioDevice*>(object)->element = g_strdup(spec.element.c_str());
  return GST_DEVICE(object);
}

GList* probe(GstDeviceProvider*) {
  std::lock_guard<std::mutex> lock(g_lock);
  GList* out = nullptr;
  for (const auto& spec : g_devices) {
    // A new device has a floating reference; sinking it gives the list a full one to hand to the
    // caller.
    out = g_list_append(out, gst_object_ref_sink(makeDevice(spec)));
  }
  return out;
}

void tolvan_test_audio_provider_class_init(TolvanTestAudioProviderClass* klass) {
  GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = probe;
  gst_device_provider_class_set_static_metadata(providerClass, "Tolvan test audio devices",
                                                "Audio/Video/Source/Sink", "Devices set by a test",
                                                "tolvan");
}

void tolvan_test_audio_provider_init(TolvanTestAudioProvider*) {}

gboolean pluginInit(GstPlugin* plugin) {
  tolvan::test::registerTestCaptureSource();
  return gst_device_provider_register(plugin, "tolvantestaudioprovider", GST_RANK_PRIMARY,
                                      tolvan_test_audio_provider_get_type());
}

}  // namespace

namespace tolvan::test {

void registerTestAudioDevices() {
  // The static's initialiser runs once, even with concurrent callers, which makes repeated calls
  // harmless.
  static const bool registered =
      gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "tolvantestaudio",
                                 "Test audio devices", pluginInit, "1.0", "LGPL", "tolvan",
                                 "tolvan", "tolvan");
  (void)registered;
}

void setTestAudioDevices(std::vector<TestAudioDeviceSpec> devices) {
  // Types are made before g_lock is taken, so they exist by the time a probe can see the new
  // specs.
  for (const auto& spec : devices) deviceType(spec.typeName);
  std::lock_guard<std::mutex> lock(g_lock);
  g_devices = std::move(devices);
}

}  // namespace tolvan::test

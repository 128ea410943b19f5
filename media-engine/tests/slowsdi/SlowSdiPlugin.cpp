// A test plug-in, "tolvanslowsdi": a device provider that lists one video
// sink with an integer "persistent-id" (so the engine takes it for an SDI
// output) after sleeping TOLVAN_TEST_SDI_LIST_MS milliseconds (1500 when
// unset). It creates no element. Never installed nor linked into the engine.
#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// GstDevice is abstract: a device type of its own, which makes no element.
struct TolvanSlowSdiDevice {
  GstDevice parent;
};

struct TolvanSlowSdiDeviceClass {
  GstDeviceClass parent_class;
};

GType tolvan_slow_sdi_device_get_type();
G_DEFINE_TYPE(TolvanSlowSdiDevice, tolvan_slow_sdi_device, GST_TYPE_DEVICE)

void tolvan_slow_sdi_device_class_init(TolvanSlowSdiDeviceClass*) {}
void tolvan_slow_sdi_device_init(TolvanSlowSdiDevice*) {}

struct TolvanSlowSdiProvider {
  GstDeviceProvider parent;
};

struct TolvanSlowSdiProviderClass {
  GstDeviceProviderClass parent_class;
};

GType tolvan_slow_sdi_provider_get_type();
G_DEFINE_TYPE(TolvanSlowSdiProvider, tolvan_slow_sdi_provider, GST_TYPE_DEVICE_PROVIDER)

GList* probe(GstDeviceProvider*) {
  const char* value = std::getenv("TOLVAN_TEST_SDI_LIST_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(value ? std::atol(value) : 1500));
  GstCaps* caps = gst_caps_new_empty_simple("video/x-raw");
  GstStructure* properties = gst_structure_new("properties", "persistent-id", G_TYPE_INT64,
                                               G_GINT64_CONSTANT(7), "model-name", G_TYPE_STRING,
                                               "Slow test card", nullptr);
  GstDevice* device = GST_DEVICE(g_object_new(tolvan_slow_sdi_device_get_type(), "display-name", "Slow test output",
                                              "device-class", "Video/Sink", "caps", caps,
                                              "properties", properties, nullptr));
  gst_caps_unref(caps);
  gst_structure_free(properties);
  return g_list_append(nullptr, gst_object_ref_sink(device));
}

void tolvan_slow_sdi_provider_class_init(TolvanSlowSdiProviderClass* klass) {
  GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = probe;
  gst_device_provider_class_set_static_metadata(providerClass, "Tolvan slow SDI outputs",
                                                "Sink/Video", "An SDI output slow to list",
                                                "tolvan");
}

void tolvan_slow_sdi_provider_init(TolvanSlowSdiProvider*) {}

gboolean pluginInit(GstPlugin* plugin) {
  return gst_device_provider_register(plugin, "tolvanslowsdiprovider", GST_RANK_PRIMARY,
                                      tolvan_slow_sdi_provider_get_type());
}

}  // namespace

#define PACKAGE "tolvan-media-engine-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvanslowsdi,
                  "A test SDI output slow to list", pluginInit, "1.0", "LGPL", "tolvan", "tolvan")

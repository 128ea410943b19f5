// A test device provider for engines under test, built as the plug-in
// "tolvantestdevices" into a folder that tests put on GStreamer's plug-in
// path. It is never installed nor linked into the engine.
//
// Each probe reads the file TOLVAN_TEST_DEVICES_FILE names: every non-empty
// line is the display name of a microphone ("Audio/Source", two channels,
// "device.id" test-mic-<line>). None can be opened, as a microphone pulled
// out just before: its element is never made. A missing file lists none.
#include <gst/gst.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct TolvanListedTestDevice {
  GstDevice parent;
};

struct TolvanListedTestDeviceClass {
  GstDeviceClass parent_class;
};

GType tolvan_listed_test_device_get_type();
G_DEFINE_TYPE(TolvanListedTestDevice, tolvan_listed_test_device, GST_TYPE_DEVICE)

// No create_element: gst_device_create_element() gives null.
void tolvan_listed_test_device_class_init(TolvanListedTestDeviceClass*) {}
void tolvan_listed_test_device_init(TolvanListedTestDevice*) {}

struct TolvanTestDeviceFileProvider {
  GstDeviceProvider parent;
};

struct TolvanTestDeviceFileProviderClass {
  GstDeviceProviderClass parent_class;
};

GType tolvan_test_device_file_provider_get_type();
G_DEFINE_TYPE(TolvanTestDeviceFileProvider, tolvan_test_device_file_provider,
              GST_TYPE_DEVICE_PROVIDER)

GstDevice* microphone(const std::string& name, int line) {
  GstCaps* caps = gst_caps_from_string("audio/x-raw, channels=(int)2");
  GstStructure* props = gst_structure_new("properties", "device.id", G_TYPE_STRING,
                                          ("test-mic-" + std::to_string(line)).c_str(),
                                          "device.api", G_TYPE_STRING, "test", nullptr);
  gpointer device =
      g_object_new(tolvan_listed_test_device_get_type(), "display-name", name.c_str(),
                   "device-class", "Audio/Source", "caps", caps, "properties", props, nullptr);
  gst_caps_unref(caps);
  gst_structure_free(props);
  return GST_DEVICE(device);
}

GList* probe(GstDeviceProvider*) {
  const char* path = std::getenv("TOLVAN_TEST_DEVICES_FILE");
  if (!path) return nullptr;
  std::ifstream file(path);
  GList* out = nullptr;
  std::string name;
  for (int line = 1; std::getline(file, name); ++line) {
    if (!name.empty()) out = g_list_append(out, gst_object_ref_sink(microphone(name, line)));
  }
  return out;
}

void tolvan_test_device_file_provider_class_init(TolvanTestDeviceFileProviderClass* klass) {
  GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
  providerClass->probe = probe;
  gst_device_provider_class_set_static_metadata(providerClass, "Tolvan test microphones",
                                                "Audio/Source", "Microphones a file names",
                                                "tolvan tests");
}

void tolvan_test_device_file_provider_init(TolvanTestDeviceFileProvider*) {}

gboolean pluginInit(GstPlugin* plugin) {
  return gst_device_provider_register(plugin, "tolvantestdevicefileprovider", GST_RANK_PRIMARY,
                                      tolvan_test_device_file_provider_get_type());
}

}  // namespace

#define PACKAGE "tolvan-media-engine-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tolvantestdevices,
                  "Test microphones named by a file", pluginInit, "1.0", "LGPL", "tolvan", "tolvan")

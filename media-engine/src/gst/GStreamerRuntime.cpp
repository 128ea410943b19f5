#include "gst/GStreamerRuntime.h"

#include <gst/gst.h>

#include "core/Log.h"

namespace tolvan {

GStreamerRuntime::~GStreamerRuntime() { shutdown(); }

bool GStreamerRuntime::initialize(int* argc, char*** argv, std::string& error) {
  if (initialized_) return true;
  GError* gerror = nullptr;
  if (!gst_init_check(argc, argv, &gerror)) {
    error = (gerror && gerror->message) ? gerror->message : "gst_init_check failed";
    if (gerror) g_error_free(gerror);
    return false;
  }
  initialized_ = true;
  log::info(Subsystem::GSTREAMER,
            "Initialized " + versionString() + " (" + std::to_string(pluginCount()) + " plugins)");
  return true;
}

void GStreamerRuntime::shutdown() {
  if (!initialized_) return;
  gst_deinit();
  initialized_ = false;
}

std::string GStreamerRuntime::versionString() const {
  gchar* text = gst_version_string();
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string GStreamerRuntime::versionNumber() const {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro);
}

unsigned GStreamerRuntime::pluginCount() const {
  GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
  const unsigned count = g_list_length(plugins);
  gst_plugin_list_free(plugins);
  return count;
}

bool GStreamerRuntime::hasElement(const std::string& factoryName) const {
  GstElementFactory* factory = gst_element_factory_find(factoryName.c_str());
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace tolvan

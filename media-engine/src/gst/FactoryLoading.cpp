#include "gst/FactoryLoading.h"

#include <gst/gst.h>

#include <thread>
#include <utility>

#include "core/MainLoop.h"

namespace tolvan {

bool factoriesReady(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    GstElementFactory* factory = gst_element_factory_find(name.c_str());
    if (!factory) continue;
    // Known only once the plug-in is loaded.
    const GType type = gst_element_factory_get_element_type(factory);
    gst_object_unref(factory);
    if (type == G_TYPE_INVALID || !g_type_class_peek(type)) return false;
  }
  return true;
}

void prepareFactoriesOffMainLoop(std::vector<std::string> names, std::function<void()> done) {
  std::thread([names = std::move(names), done = std::move(done)]() mutable {
    for (const std::string& name : names) {
      GstElementFactory* factory = gst_element_factory_find(name.c_str());
      if (!factory) continue;
      // A plug-in that fails to load fails the same way when the element is
      // made.
      if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
        // A class once set up stays so: the element types of plug-ins are
        // static.
        const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
        if (type != G_TYPE_INVALID) g_type_class_unref(g_type_class_ref(type));
        gst_object_unref(loaded);
      }
      gst_object_unref(factory);
    }
    postToMainLoop(std::move(done));
  }).detach();
}

}  // namespace tolvan

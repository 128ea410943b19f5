#include "gst/FactoryLoading.h"

#include <gst/gst.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/MainLoop.h"

namespace tolvan {
namespace {

struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
};

// Never destroyed: a thread may end while the process exits.
InFlight& inFlight() {
  static InFlight* const instance = new InFlight;
  return *instance;
}

}  // namespace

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
  {
    std::lock_guard<std::mutex> lock(inFlight().mutex);
    ++inFlight().count;
  }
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
    InFlight& loads = inFlight();
    std::lock_guard<std::mutex> lock(loads.mutex);
    if (--loads.count == 0) loads.done.notify_all();
  }).detach();
}

bool finishFactoryLoads(std::chrono::milliseconds bound) {
  InFlight& loads = inFlight();
  std::unique_lock<std::mutex> lock(loads.mutex);
  return loads.done.wait_for(lock, bound, [&] { return loads.count == 0; });
}

}  // namespace tolvan

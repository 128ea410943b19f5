#include "support/GStreamerEnvironment.h"

#include "support/StderrCapture.h"

namespace tolvan::test {

GStreamerRuntime& gstreamer() {
  // Never shut down: gst_deinit waits for every streaming thread to end, so
  // a pipeline that a failed test left running, or a teardown still on its
  // way, would hang the process at exit.
  static GStreamerRuntime* runtime = new GStreamerRuntime;
  return *runtime;
}

void StartGStreamer::SetUp() {
  StderrCapture capture;
  std::string error;
  ASSERT_TRUE(gstreamer().initialize(nullptr, nullptr, error)) << error;
}

WithoutElements::WithoutElements(std::initializer_list<const char*> names) {
  GstRegistry* registry = gst_registry_get();
  for (const char* name : names) {
    if (GstPluginFeature* feature = gst_registry_lookup_feature(registry, name)) {
      // Loaded first: a plug-in loaded later (a device monitor probing its
      // provider) would register the feature again.
      if (GstPluginFeature* loaded = gst_plugin_feature_load(feature)) gst_object_unref(loaded);
      gst_registry_remove_feature(registry, feature);
      removed_.push_back(feature);
    }
  }
}

WithoutElements::~WithoutElements() {
  for (GstPluginFeature* feature : removed_) {
    gst_registry_add_feature(gst_registry_get(), feature);
    gst_object_unref(feature);
  }
}

}  // namespace tolvan::test

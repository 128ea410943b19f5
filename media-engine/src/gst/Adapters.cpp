/*
 * Describes the D3D device held by the context store and can run a one-frame pipeline to get an
 * element going. The two meet in that store: seed installs the sharing on its pipeline, so a
 * device context announced there is kept, and sharedAdapterJson can then find it. Nothing is
 * cached here; each call asks the store or builds its pipeline anew.
 */
#include "gst/Adapters.h"

#include <gst/gst.h>

#include <cstdlib>

#include "gst/ContextShare.h"

namespace tolvan::adapters {

std::string followAppAdapter() {
  // Read for parity with the app's contract; there is no adapter to follow.
  (void)std::getenv("TOLVAN_ENGINE_ADAPTER");
  return {};
}

Json sharedAdapterJson() {
  const char* api = "d3d12";
  // D3D12 is preferred, D3D11 the fallback. The returned reference is owned here and released once
  // the properties are read.
  GObject* device = context_share::sharedDevice("gst.d3d12.device.handle");
  if (!device) {
    api = "d3d11";
    device = context_share::sharedDevice("gst.d3d11.device.handle");
  }
  if (!device) return nullptr;

  std::string description;
  guint vendorId = 0;
  guint deviceId = 0;
  GObjectClass* klass = G_OBJECT_GET_CLASS(device);
  // g_object_get writes through an untyped pointer, so the property's type must match the
  // variable. A missing or differently typed property leaves the empty text or 0.
  if (GParamSpec* spec = g_object_class_find_property(klass, "description");
      spec && spec->value_type == G_TYPE_STRING) {
    gchar* text = nullptr;
    g_object_get(device, "description", &text, nullptr);
    if (text) description = text;
    g_free(text);
  }
  if (GParamSpec* spec = g_object_class_find_property(klass, "vendor-id");
      spec && spec->value_type == G_TYPE_UINT) {
    g_object_get(device, "vendor-id", &vendorId, nullptr);
  }
  if (GParamSpec* spec = g_object_class_find_property(klass, "device-id");
      spec && spec->value_type == G_TYPE_UINT) {
    g_object_get(device, "device-id", &deviceId, nullptr);
  }
  g_object_unref(device);
  return Json{{"api", api}, {"description", description}, {"vendorId", vendorId},
              {"deviceId", deviceId}};
}

bool seed(const char* factoryName, int adapterIndex) {
  if (!factoryName) return false;
  // Looks up the factory only to learn whether it exists, before anything is built.
  GstElementFactory* factory = gst_element_factory_find(factoryName);
  if (!factory) return false;
  gst_object_unref(factory);

  GstElement* pipeline = gst_pipeline_new("adapter-seed");
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* element = gst_element_factory_make(factoryName, nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!pipeline || !source || !element || !sink) {
    for (GstElement* e : {pipeline, source, element, sink}) {
      // New elements carry a floating reference and no bin has taken them yet; sinking it first
      // makes it an ordinary one to release.
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return false;
  }
  // One buffer, then end of stream, which is what the wait below looks for.
  g_object_set(source, "num-buffers", 1, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "adapter")) {
    g_object_set(element, "adapter", adapterIndex, nullptr);
  }
  gst_bin_add_many(GST_BIN(pipeline), source, element, sink, nullptr);
  const bool linked = gst_element_link_many(source, element, sink, nullptr);
  // Must come before the state change, as elements ask for their contexts while starting up.
  context_share::install(pipeline);

  bool result = false;
  if (linked) {
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks the calling thread for up to 10 seconds. A timeout gives a null message, which counts
    // as failure just like an error.
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 10 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    result = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
  }
  // Elements must be in NULL before they are freed. The pipeline owns the other three, so its
  // release frees them too.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return result;
}

}  // namespace tolvan::adapters

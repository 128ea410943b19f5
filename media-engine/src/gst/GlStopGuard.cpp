/*
 * Puts a probe on the sink pads of a pipeline's GL elements for as long as the guard lives. The
 * constructor finds the pads and keeps a reference to each, the probe drops allocation queries and
 * passes other queries on, and the destructor takes the probes off again.
 */
#include "gst/GlStopGuard.h"

#include <cstring>

#include "gst/ForEachItem.h"

namespace tolvan {
namespace {

constexpr const char* kGlPlugin = "opengl";

bool fromGlPlugin(GstElement* element) {
  // Borrowed from the element, so it isn't unreferenced here.
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return false;
  const gchar* plugin = gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory));
  return plugin && std::strcmp(plugin, kGlPlugin) == 0;
}

GstPadProbeReturn refuseAllocation(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  return query && GST_QUERY_TYPE(query) == GST_QUERY_ALLOCATION ? GST_PAD_PROBE_DROP
                                                                 : GST_PAD_PROBE_OK;
}

}  // namespace

GlStopGuard::GlStopGuard(GstElement* pipeline) {
  if (!pipeline || !GST_IS_BIN(pipeline)) return;
  forEachItem(gst_bin_iterate_recurse(GST_BIN(pipeline)), [this](gpointer object) {
    GstElement* element = GST_ELEMENT(object);
    if (!fromGlPlugin(element)) return;
    forEachItem(gst_element_iterate_sink_pads(element), [this](gpointer pad) {
      const gulong id = gst_pad_add_probe(GST_PAD(pad), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM,
                                          refuseAllocation, nullptr, nullptr);
      // The reference keeps the pad valid for the destructor, even if its element has left the
      // pipeline by then.
      if (id != 0) probes_.emplace_back(GST_PAD(gst_object_ref(pad)), id);
    });
  });
}

GlStopGuard::~GlStopGuard() {
  for (auto& [pad, id] : probes_) {
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
  }
}

}  // namespace tolvan

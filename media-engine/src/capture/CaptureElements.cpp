/*
 * Helpers that put a device's element into a pipeline, report changes of its "signal" property and
 * link a pad that may not exist yet. The watch and the late link both hang a GObject signal
 * handler on the element, with a heap object as its data. GObject calls the handler's destroy
 * function when the handler goes away, at the latest with the element, and that frees the data.
 */
#include "capture/CaptureElements.h"

#include <memory>

#include "capture/DeviceProperties.h"
#include "gst/ManagedPipeline.h"

namespace tolvan::capture {
namespace {

using SignalCallback = std::function<void(bool)>;

// The notification carries no value, so the property is read back from the element before the
// callback runs.
void onSignalNotify(GObject* element, GParamSpec*, gpointer data) {
  gboolean signal = FALSE;
  g_object_get(element, "signal", &signal, nullptr);
  (*static_cast<SignalCallback*>(data))(signal == TRUE);
}

// What a link that waits for its pad needs to know. The reference keeps the downstream element
// valid until freePendingLink drops it.
struct PendingLink {
  std::string padName;
  GstElement* downstream;  // reference held
};

void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  const auto* link = static_cast<PendingLink*>(data);
  gchar* name = gst_pad_get_name(pad);
  // An element may add several pads, and each one arrives here; those with another name are
  // ignored.
  const bool wanted = name && link->padName == name;
  g_free(name);
  if (!wanted) return;
  GstPad* sink = gst_element_get_static_pad(link->downstream, "sink");
  if (!sink) return;
  if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

void freePendingLink(gpointer data, GClosure*) {
  auto* link = static_cast<PendingLink*>(data);
  gst_object_unref(link->downstream);
  delete link;
}

}  // namespace

GstElement* addDeviceElement(ManagedPipeline& pipeline, GstDevice* device, const char* name) {
  if (!device) return nullptr;
  GstElement* element = gst_device_create_element(device, name);
  if (!element) return nullptr;
  // Held across the add so a refused element is freed here, not behind us.
  gst_object_ref_sink(element);
  // The bin takes its own reference, so after the unref below it is the owner, and the returned
  // pointer is borrowed from it.
  const bool added = gst_bin_add(GST_BIN(pipeline.pipeline), element);
  gst_object_unref(element);
  return added ? element : nullptr;
}

bool hasEnumNick(GstElement* element, const char* property, const std::string& nick) {
  // A null element yields a null spec and so false. The enum check must come before the cast that
  // reads the enum class.
  GParamSpec* spec =
      element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) : nullptr;
  return spec && G_IS_PARAM_SPEC_ENUM(spec) &&
         g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, nick.c_str()) != nullptr;
}

void watchSignalProperty(GstElement* element, std::function<void(bool)> callback) {
  if (!element || !hasProperty(element, "signal")) return;
  g_signal_connect_data(element, "notify::signal", G_CALLBACK(onSignalNotify),
                        new SignalCallback(std::move(callback)),
                        [](gpointer data, GClosure*) { delete static_cast<SignalCallback*>(data); },
                        GConnectFlags(0));
}

std::function<void(std::function<void(bool)>)> signalWatchOf(GstElement* element) {
  // Copies of the returned function share this one reference, which is dropped with the last copy.
  // The element must not be null.
  std::shared_ptr<GstElement> held(GST_ELEMENT(gst_object_ref(element)), gst_object_unref);
  return [held](std::function<void(bool)> callback) {
    watchSignalProperty(held.get(), std::move(callback));
  };
}

bool linkPadWhenReady(GstElement* element, const std::string& padName, GstElement* downstream) {
  if (GstPad* pad = gst_element_get_static_pad(element, padName.c_str())) {
    bool linked = false;
    if (GstPad* sink = gst_element_get_static_pad(downstream, "sink")) {
      linked = gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
      gst_object_unref(sink);
    }
    gst_object_unref(pad);
    return linked;
  }
  // A pad added between the check above and this connection would be missed, so call this before
  // the element starts to add pads.
  g_signal_connect_data(element, "pad-added", G_CALLBACK(onPadAdded),
                        new PendingLink{padName, GST_ELEMENT(gst_object_ref(downstream))},
                        freePendingLink, GConnectFlags(0));
  return true;
}

}  // namespace tolvan::capture

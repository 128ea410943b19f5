/*
 * Reads a GObject enum property as its nick and finds the element linked to a pad, giving back
 * each GStreamer reference it takes.
 */
#include "support/ElementState.h"

namespace tolvan::test {

std::string enumNick(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return {};
  gint value = 0;
  // Only an enum property gets here, so a gint holds its value.
  g_object_get(element, property, &value, nullptr);
  const GEnumValue* named = g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, value);
  return named ? named->value_nick : "";
}

GstElement* linkedElement(GstElement* element, const char* pad) {
  GstPad* own = gst_element_get_static_pad(element, pad);
  if (!own) return nullptr;
  GstElement* peer = nullptr;
  if (GstPad* other = gst_pad_get_peer(own)) {
    // This call returns a new reference, as does the peer lookup.
    peer = gst_pad_get_parent_element(other);
    if (peer) gst_object_unref(peer);  // the pipeline holds it
    gst_object_unref(other);
  }
  gst_object_unref(own);
  return peer;
}

}  // namespace tolvan::test

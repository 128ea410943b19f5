/*
 * Reads single values from GStreamer devices and objects and returns them as C++ values that own
 * their data. The three field readers share one helper, which fetches the device's properties,
 * passes the field to a type-checking lambda and frees the properties again. A missing device,
 * field or fitting type gives an empty result instead of an error. The name helpers at the end
 * compare text without regard to case.
 */
#include "capture/DeviceProperties.h"

#include <algorithm>
#include <cctype>

namespace tolvan::capture {
namespace {

// Copies the field out of a fresh copy of the device's properties.
template <typename Read>
auto readField(GstDevice* device, const char* key, Read read) -> decltype(read(nullptr)) {
  // The structure belongs to the caller and the GValue lies inside it, so `read` must return a
  // copy: a pointer into the value would dangle after the free. `read` also gets null when the
  // field is absent and has to handle that.
  GstStructure* props = device ? gst_device_get_properties(device) : nullptr;
  if (!props) return {};
  auto value = read(gst_structure_get_value(props, key));
  gst_structure_free(props);
  return value;
}

}  // namespace

std::string stringProperty(GstDevice* device, const char* key) {
  return readField(device, key, [](const GValue* value) -> std::string {
    if (!value || !G_VALUE_HOLDS_STRING(value) || !g_value_get_string(value)) return {};
    return g_value_get_string(value);
  });
}

std::optional<int64_t> intProperty(GstDevice* device, const char* key) {
  return readField(device, key, [](const GValue* value) -> std::optional<int64_t> {
    if (!value) return std::nullopt;
    if (G_VALUE_HOLDS_INT64(value)) return g_value_get_int64(value);
    if (G_VALUE_HOLDS_INT(value)) return g_value_get_int(value);
    if (G_VALUE_HOLDS_UINT(value)) return g_value_get_uint(value);
    // A value above the signed 64-bit maximum comes out negative.
    if (G_VALUE_HOLDS_UINT64(value)) return static_cast<int64_t>(g_value_get_uint64(value));
    return std::nullopt;
  });
}

std::optional<bool> boolProperty(GstDevice* device, const char* key) {
  return readField(device, key, [](const GValue* value) -> std::optional<bool> {
    if (!value || !G_VALUE_HOLDS_BOOLEAN(value)) return std::nullopt;
    return g_value_get_boolean(value) == TRUE;
  });
}

std::string elementStringProperty(GstDevice* device, const char* property) {
  GstElement* element = device ? gst_device_create_element(device, nullptr) : nullptr;
  if (!element) return {};
  // A newly made element has a floating reference. Sinking it makes the reference ours, so the
  // unref below releases the element.
  gst_object_ref_sink(element);
  std::string text;
  if (hasProperty(element, property)) {
    gchar* value = nullptr;
    // g_object_get writes a newly allocated string through the pointer, so the property must be of
    // string type and the result is freed after copying.
    g_object_get(element, property, &value, nullptr);
    if (value) text = value;
    g_free(value);
  }
  gst_object_unref(element);
  return text;
}

std::string typeName(GstDevice* device) {
  return device ? G_OBJECT_TYPE_NAME(device) : "";
}

bool hasProperty(gpointer object, const char* name) {
  return object && G_IS_OBJECT(object) &&
         g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

bool containsNoCase(std::string_view text, std::string_view part) {
  // std::search finds an empty pattern at the start of any text, so without this line an empty
  // part would match every non-empty name.
  if (part.empty()) return false;
  // std::tolower is undefined for negative values, which bytes of UTF-8 names can have where char
  // is signed; hence the cast.
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

std::string pairedAudio(const std::string& videoName, const DeviceScan& scan) {
  if (videoName.size() <= 5) return {};
  for (const std::string& audio : scan.audioNames) {
    // Containment is tried both ways, since either name may be the longer one. The audio name's
    // length is checked too, or a short one such as "Mic" would pair with a video name that
    // happens to contain it.
    if (audio.size() > 5 && (containsNoCase(audio, videoName) || containsNoCase(videoName, audio))) {
      return audio;
    }
  }
  return {};
}

}  // namespace tolvan::capture

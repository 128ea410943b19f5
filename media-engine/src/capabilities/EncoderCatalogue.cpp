/*
 * Builds the list of video encoders from GStreamer's registry by reading factory metadata and
 * static pad templates, without creating an element. For each factory, the source templates decide
 * the codec and the sink templates give formats, memory types and size limits, while fixed tables
 * translate caps and plugin names. Factories without a known codec are dropped, and the rest are
 * sorted so that later code can take the first suitable entry as the preferred one. GStreamer's
 * strings are copied into EncoderInfo, so the result outlives the factory list.
 */
#include "capabilities/EncoderCatalogue.h"

#include <gst/gst.h>

#include <algorithm>
#include <map>

#include "core/Log.h"

namespace tolvan {
namespace {

using Table = std::map<std::string, std::string>;

// Function-local statics: built once on first use, safely from any thread.
const Table& codecTable() {
  static const Table table = {
      {"video/x-h264", "h264"},
      {"video/x-h265", "h265"},
      {"video/x-av1", "av1"},
      {"video/x-vp9", "vp9"},
  };
  return table;
}

// Keyed by plugin name, not element name. Both "va" and "vaapi" lead to the same word, so their
// encoders are grouped under one API.
const Table& apiTable() {
  static const Table table = {
      {"nvcodec", "nvenc"},       {"qsv", "qsv"},
      {"amfcodec", "amf"},        {"mediafoundation", "mediafoundation"},
      {"d3d12", "d3d12"},         {"applemedia", "videotoolbox"},
      {"va", "vaapi"},            {"vaapi", "vaapi"},
      {"v4l2codecs", "v4l2"},     {"x264", "x264"},
      {"x265", "x265"},           {"openh264", "openh264"},
      {"rav1e", "rav1e"},         {"svtav1", "svtav1"},
      {"aom", "aom"},             {"libav", "libav"},
      {"vpx", "vpx"},
  };
  return table;
}

const Table& uploaderTable() {
  static const Table table = {
      {"memory:CUDAMemory", "cudaupload"},   {"memory:D3D11Memory", "d3d11upload"},
      {"memory:D3D12Memory", "d3d12upload"}, {"memory:GLMemory", "glupload"},
      {"memory:VAMemory", "vapostproc"},     {"memory:VulkanImage", "vulkanupload"},
  };
  return table;
}

// The returned pointer refers to a string inside a static table that is never changed, so callers
// may keep it and must not free it.
const char* lookup(const Table& table, const std::string& key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : it->second.c_str();
}

// Each template's caps are released right after the visit, so a visitor must copy what it needs
// and not keep the pointer.
template <typename Visit>
void forEachTemplate(GstElementFactory* factory, GstPadDirection direction, Visit visit) {
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item;
       item = item->next) {
    auto* templ = static_cast<GstStaticPadTemplate*>(item->data);
    if (templ->direction != direction) continue;
    GstCaps* caps = gst_static_pad_template_get_caps(templ);
    if (!caps) continue;
    visit(caps);
    gst_caps_unref(caps);
  }
}

// The first structure name found in codecTable() wins, and later templates are then ignored. ANY
// caps name no format and are skipped. An empty result tells discoverEncoders() to leave the
// factory out.
std::string codecOf(GstElementFactory* factory) {
  std::string codec;
  forEachTemplate(factory, GST_PAD_SRC, [&](GstCaps* caps) {
    if (!codec.empty() || gst_caps_is_any(caps)) return;
    for (guint i = 0; i < gst_caps_get_size(caps) && codec.empty(); ++i) {
      if (const char* c = codecForCaps(gst_structure_get_name(gst_caps_get_structure(caps, i)))) {
        codec = c;
      }
    }
  });
  return codec;
}

bool isHardware(GstElementFactory* factory, const std::string& element, const std::string& plugin) {
  // VideoToolbox marks its software fallbacks as hardware too; only the
  // "_hw" variants really are.
  if (plugin == "applemedia") {
    // "vtenc_h264_hw" counts as hardware, "vtenc_h264" does not. The length check keeps the
    // subtraction from wrapping around on short names.
    return element.size() > 3 && element.compare(element.size() - 3, 3, "_hw") == 0;
  }
  return gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_HARDWARE);
}

// Merges all raw-video structures of the sink templates into one summary, so a format and a memory
// type listed here need not be accepted together.
void readInputs(GstElementFactory* factory, EncoderInfo& info) {
  using namespace encoder_catalogue;
  forEachTemplate(factory, GST_PAD_SINK, [&](GstCaps* caps) {
    // ANY caps have no structures to read, so system memory is recorded while formats and sizes
    // stay unset.
    if (gst_caps_is_any(caps)) {
      addUnique(info.inputMemory, "system");
      return;
    }
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
      const GstStructure* s = gst_caps_get_structure(caps, i);
      if (!gst_structure_has_name(s, "video/x-raw")) continue;
      GstCapsFeatures* features = gst_caps_get_features(caps, i);
      // Missing, ANY or empty features, and sets that include system memory, are all recorded as
      // "system". Only sets without it contribute their own names, such as "memory:D3D11Memory".
      if (features && !gst_caps_features_is_any(features) &&
          gst_caps_features_get_size(features) > 0 &&
          !gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY)) {
        for (guint f = 0; f < gst_caps_features_get_size(features); ++f) {
          addUnique(info.inputMemory, gst_caps_features_get_nth(features, f));
        }
      } else {
        addUnique(info.inputMemory, "system");
      }
      // A field absent from the structure yields a null value, which the helpers ignore.
      collectStrings(gst_structure_get_value(s, "format"), info.inputFormats);
      mergeRange(gst_structure_get_value(s, "width"), info.width);
      mergeRange(gst_structure_get_value(s, "height"), info.height);
    }
  });
}

}  // namespace

const char* toString(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::NOT_PROBED: return "not-probed";
    case ProbeStatus::PENDING: return "pending";
    case ProbeStatus::PASSED: return "passed";
    case ProbeStatus::FAILED: return "failed";
    case ProbeStatus::SKIPPED: return "skipped";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new status is not handled.
  return "not-probed";
}

const char* codecForCaps(const std::string& capsName) { return lookup(codecTable(), capsName); }
const char* apiForPlugin(const std::string& plugin) { return lookup(apiTable(), plugin); }
const char* uploaderForMemory(const std::string& memory) {
  return lookup(uploaderTable(), memory);
}

std::vector<EncoderInfo> discoverEncoders() {
  std::vector<EncoderInfo> catalogue;
  // GST_RANK_NONE is the lowest bound, so encoders that GStreamer would not pick automatically are
  // included.
  GList* factories =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER, GST_RANK_NONE);
  for (GList* item = factories; item; item = item->next) {
    auto* factory = static_cast<GstElementFactory*>(item->data);
    auto* feature = GST_PLUGIN_FEATURE(factory);
    EncoderInfo info;
    info.codec = codecOf(factory);
    if (info.codec.empty()) continue;
    info.element = gst_plugin_feature_get_name(feature);
    const gchar* longName = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME);
    info.longName = longName ? longName : info.element;
    if (const gchar* plugin = gst_plugin_feature_get_plugin_name(feature)) info.plugin = plugin;
    const char* api = apiForPlugin(info.plugin);
    // A plugin without a row in the table goes by its own name, so its encoders still carry an api
    // word.
    info.api = api ? api : info.plugin;
    info.hardware = isHardware(factory, info.element, info.plugin);
    info.rank = gst_plugin_feature_get_rank(feature);
    readInputs(factory, info);
    catalogue.push_back(std::move(info));
  }
  // Frees the list and the references it holds on the factories, so it must come after the loop
  // has copied everything.
  gst_plugin_feature_list_free(factories);

  std::stable_sort(catalogue.begin(), catalogue.end(),
                   [](const EncoderInfo& a, const EncoderInfo& b) {
                     // Hardware outweighs rank: a hardware encoder of rank 0 comes before a
                     // software one of rank 256. The name breaks ties, which keeps the order the
                     // same whatever order the registry lists them in.
                     if (a.hardware != b.hardware) return a.hardware;
                     if (a.rank != b.rank) return a.rank > b.rank;
                     return a.element < b.element;
                   });
  log::debug(Subsystem::ENCODER,
             "Discovered " + std::to_string(catalogue.size()) + " video encoders");
  return catalogue;
}

namespace encoder_catalogue {

// Keeps the order of first appearance. The linear search suits the short lists here.
void addUnique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

void collectStrings(const GValue* value, std::vector<std::string>& list) {
  if (!value) return;
  if (G_VALUE_HOLDS_STRING(value)) {
    if (const gchar* text = g_value_get_string(value)) addUnique(list, text);
  } else if (GST_VALUE_HOLDS_LIST(value)) {
    // Recursion flattens nested lists: { NV12, { I420, NV12 } } adds NV12 and then I420.
    for (guint i = 0; i < gst_value_list_get_size(value); ++i) {
      collectStrings(gst_value_list_get_value(value, i), list);
    }
  }
}

void mergeRange(const GValue* value, std::optional<IntRange>& range) {
  if (!value) return;
  IntRange found;
  if (GST_VALUE_HOLDS_INT_RANGE(value)) {
    found = {gst_value_get_int_range_min(value), gst_value_get_int_range_max(value)};
  } else if (G_VALUE_HOLDS_INT(value)) {
    // A single integer is treated as a range of one value.
    found = {g_value_get_int(value), g_value_get_int(value)};
  } else {
    return;
  }
  if (!range) {
    range = found;
  } else {
    // The result spans everything seen, gaps included: 16 to 4096 merged with a fixed 8192 gives
    // 16 to 8192, though 5000 was in neither.
    range->min = std::min(range->min, found.min);
    range->max = std::max(range->max, found.max);
  }
}

}  // namespace encoder_catalogue
}  // namespace tolvan

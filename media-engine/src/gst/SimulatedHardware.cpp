/*
 * Makes a machine look weaker or faulty for tests, as told by a comma-separated environment
 * variable. hideElements takes plugins and encoders out of GStreamer's registry, so it must run
 * after gst_init and before the elements concerned are looked up. The add functions put probes on
 * the pads of elements already made; these sleep on the streaming thread or post an error. Costs
 * and the outage file are fixed at their first use, whereas options() reads the variable anew on
 * each call.
 */
#include "gst/SimulatedHardware.h"

#include <gst/gst.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvan::simulated_hardware {
namespace {

constexpr const char* kVariable = "TOLVAN_ENGINE_TEST_HARDWARE";

// Shared by every compositor with a compose cost: their frames take turns,
// as on one busy graphics card. Never destroyed, streaming threads may still
// hold it while the process ends.
std::mutex& graphicsCardLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Removes the named plugin when the registry has it; returns its feature count.
unsigned removePlugin(GstRegistry* registry, const char* name) {
  GstPlugin* plugin = gst_registry_find_plugin(registry, name);
  if (!plugin) return 0;
  // Counted before the removal, which takes the plugin's features out of the registry as well.
  GList* features = gst_registry_get_feature_list_by_plugin(registry, name);
  const unsigned count = g_list_length(features);
  gst_plugin_feature_list_free(features);
  gst_registry_remove_plugin(registry, plugin);
  gst_object_unref(plugin);
  return count;
}

std::string removeHardwareEncoders(GstRegistry* registry) {
  std::string names;
  GList* encoders = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_IMAGE,
      GST_RANK_NONE);
  for (GList* item = encoders; item; item = item->next) {
    auto* factory = static_cast<GstElementFactory*>(item->data);
    // The list covers software encoders too; those stay available.
    if (!gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_HARDWARE)) continue;
    // Loading may return a different object from the listed one, and it is the loaded one that
    // gets removed. An encoder whose plugin fails to load is left in place and not named. The list
    // holds its own references, so removing while walking it is fine.
    GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory));
    if (!loaded) continue;
    if (!names.empty()) names += ", ";
    names += gst_plugin_feature_get_name(loaded);
    gst_registry_remove_feature(registry, loaded);
    gst_object_unref(loaded);
  }
  gst_plugin_feature_list_free(encoders);
  return names.empty() ? "none" : names;
}

GstPadProbeReturn composeCostProbe(GstPad*, GstPadProbeInfo*, gpointer) {
  // Held through the sleep, so costs add up across compositors: at 10 ms, two frames arriving
  // together leave after about 10 and 20 ms.
  std::lock_guard<std::mutex> hold(graphicsCardLock());
  std::this_thread::sleep_for(std::chrono::milliseconds(composeCostMs()));
  return GST_PAD_PROBE_OK;
}

// Takes no lock, unlike composeCostProbe, so slow inputs on separate threads delay themselves but
// not one another.
GstPadProbeReturn inputFrameCostProbe(GstPad*, GstPadProbeInfo*, gpointer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(inputFrameCostMs()));
  return GST_PAD_PROBE_OK;
}

void addBufferProbe(GstElement* element, const char* padName, GstPadProbeCallback probe,
                    gpointer data = nullptr, GDestroyNotify destroy = nullptr) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // An element without a static pad of this name gets no probe, and nothing is reported.
  if (!pad) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, probe, data, destroy);
  gst_object_unref(pad);
}

constexpr std::string_view kDownPrefix = "composition-down=";
constexpr const char* kOutage = "simulated composition outage";

// The file named by "composition-down=", fixed at its first use; empty
// without the option.
const std::string& downFile() {
  static const std::string path = [] {
    for (const auto& token : options()) {
      if (token.compare(0, kDownPrefix.size(), kDownPrefix) == 0) {
        return token.substr(kDownPrefix.size());
      }
    }
    return std::string();
  }();
  return path;
}

// Posts the outage's error once; the probe then goes.
GstPadProbeReturn outageProbe(GstPad* pad, GstPadProbeInfo*, gpointer) {
  // Checked for each buffer, so the outage begins with the first one that passes after the file
  // appears.
  if (!compositionDown()) return GST_PAD_PROBE_OK;
  if (GstElement* element = gst_pad_get_parent_element(pad)) {
    GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, kOutage);
    gst_element_post_message(element,
                             gst_message_new_error(GST_OBJECT(element), error, kVariable));
    // The message made its own copy of the error, so this one is still ours to free; posting took
    // over the message itself.
    g_error_free(error);
    gst_object_unref(element);
  }
  // Removes the probe but lets the current buffer through. Later buffers pass unchecked, even if
  // the file is deleted and created again.
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

// Splits at commas and skips empty pieces: "warp,,gpu-ms=5" gives "gpu-ms=5" and "warp". Spaces
// are kept as part of an option, and duplicates collapse in the set.
std::set<std::string> parseOptions(std::string_view text) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::set<std::string> options() {
  const char* value = std::getenv(kVariable);
  return value ? parseOptions(value) : std::set<std::string>{};
}

// Takes the first match in the set's text order, not in the order written: with
// "gpu-ms=9,gpu-ms=10" the result is 10, because "1" sorts before "9". A negative number or text
// without leading digits gives 0, which means no cost.
int costFromOptions(const std::set<std::string>& options, std::string_view prefix) {
  for (const auto& token : options) {
    if (token.compare(0, prefix.size(), prefix) != 0) continue;
    const int value = std::atoi(token.c_str() + prefix.size());
    return value > 0 ? value : 0;
  }
  return 0;
}

int composeCostMs() {
  // Kept in a static because the probe asks for it on every frame.
  static const int cost = costFromOptions(options(), "gpu-ms=");
  return cost;
}

int inputFrameCostMs() {
  static const int cost = costFromOptions(options(), "slow-input=");
  return cost;
}

std::string hideElements() {
  const std::set<std::string> set = options();
  if (set.empty()) return {};
  GstRegistry* registry = gst_registry_get();
  std::vector<std::string> parts;
  if (set.count("no-d3d12")) {
    // The engine's own compositor plugin goes together with D3D12, and the number reported is the
    // sum of both.
    const unsigned n = removePlugin(registry, "d3d12") + removePlugin(registry, "tolvancompositor");
    parts.push_back("no D3D12 (" + std::to_string(n) + " elements hidden)");
  }
  if (set.count("no-d3d11")) {
    parts.push_back("no D3D11 (" + std::to_string(removePlugin(registry, "d3d11")) +
                    " elements hidden)");
  }
  if (set.count("no-hw-encode")) {
    parts.push_back("no hardware encoders (hidden: " + removeHardwareEncoders(registry) + ")");
  }
  if (set.count("warp")) parts.emplace_back("D3D on the software adapter");
  if (const int ms = composeCostMs(); ms > 0) {
    parts.push_back("each composed frame holds the graphics card " + std::to_string(ms) + " ms");
  }
  if (const int ms = inputFrameCostMs(); ms > 0) {
    parts.push_back("inputs named slow* take " + std::to_string(ms) + " ms a frame");
  }
  if (!downFile().empty()) parts.push_back("composition fails while " + downFile() + " exists");
  // Joins the parts with "; " into one line. Options that are not recognised add nothing, so the
  // result can be empty although the variable is set.
  std::string summary;
  for (const auto& part : parts) {
    if (!summary.empty()) summary += "; ";
    summary += part;
  }
  return summary;
}

std::string seedDevices() { return softwareAdapterOnly() ? "warp is Windows only" : ""; }

bool softwareAdapterOnly() { return options().count("warp") > 0; }

void addComposeCost(GstElement* element) {
  if (!element || composeCostMs() <= 0) return;
  // On the source pad, so the cost falls once per composed frame, however many inputs went into
  // it.
  addBufferProbe(element, "src", composeCostProbe);
}

bool compositionDown() {
  // The path is fixed but the file is looked for on each call, so creating or deleting it switches
  // the outage while the process runs.
  return !downFile().empty() && g_file_test(downFile().c_str(), G_FILE_TEST_EXISTS);
}

void addCompositionOutage(GstElement* element) {
  // Depends on the option, not on whether the file exists yet, so an outage can start later. An
  // element made after an outage needs its own call.
  if (!element || downFile().empty()) return;
  addBufferProbe(element, "src", outageProbe);
}

void addInputFrameCost(GstElement* element, const std::string& name) {
  // The name must begin with "slow": "slow-cam" is delayed, "cam-slow" is not. Shorter names
  // simply fail to match.
  if (!element || inputFrameCostMs() <= 0 || name.compare(0, 4, "slow") != 0) return;
  addBufferProbe(element, "sink", inputFrameCostProbe);
}

}  // namespace tolvan::simulated_hardware

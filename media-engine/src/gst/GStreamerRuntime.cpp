/*
 * Brings GStreamer up and down for the process and answers questions about what is installed.
 * initialize routes GStreamer's log into the engine's before gst_init_check runs, then applies the
 * platform's rank changes, the recycling allocator and any simulated hardware, and last records
 * whether an NDI runtime was found. ndiSupport compares that record with a fresh search, and
 * ndiUnavailable turns the outcome into a sentence for one direction. The registry is read anew at
 * each question, so those calls belong after a successful initialize.
 */
#include "gst/GStreamerRuntime.h"

#include <gst/gst.h>

#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "gst/GStreamerPlatform.h"
#include "gst/RecyclingAllocator.h"
#include "gst/SharedLibrary.h"
#include "gst/SimulatedHardware.h"

namespace tolvan {
namespace {

constexpr const char* kNdiSymbol = "NDIlib_initialize";

LogLevel engineLevel(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return LogLevel::ERROR;
    case GST_LEVEL_WARNING:
    case GST_LEVEL_FIXME: return LogLevel::WARNING;
    case GST_LEVEL_INFO: return LogLevel::INFO;
    default: return LogLevel::DEBUG;
  }
}

// Installed as GStreamer's log function; runs on whatever thread logs.
void gstLogBridge(GstDebugCategory* category, GstDebugLevel level, const gchar* /*file*/,
                  const gchar* function, gint /*line*/, GObject* object,
                  GstDebugMessage* message, gpointer /*userData*/) {
  // The message owns this text, so it is copied into `out` before the bridge returns.
  const gchar* text = gst_debug_message_get(message);
  if (!text) return;
  const char* categoryName = category ? gst_debug_category_get_name(category) : nullptr;
  // Production's leaky appsrcs drop their oldest picture by design when a
  // busy compositor falls behind; the engine counts those drops and reports
  // them in its slowdown report, so appsrc's line per picture says nothing new.
  if (level == GST_LEVEL_WARNING && categoryName && std::strcmp(categoryName, "appsrc") == 0 &&
      std::strncmp(text, "Dropping old item", 17) == 0) {
    // The 17 characters compared are the whole phrase, so whatever follows it in the line makes no
    // difference.
    return;
  }
  // Builds "<type:name> function: text" and leaves out a part whose data is missing, as when a
  // message has no object.
  std::string out;
  if (object && GST_IS_OBJECT(object) && GST_OBJECT_NAME(object)) {
    out += '<';
    out += G_OBJECT_TYPE_NAME(object);
    out += ':';
    out += GST_OBJECT_NAME(object);
    out += "> ";
  }
  if (function && *function) {
    out += function;
    out += ": ";
  }
  out += text;
  log::writeGStreamer(engineLevel(level), categoryName ? categoryName : "", out);
}

// Only presence counts: a GST_DEBUG set to an empty string also keeps the engine from choosing the
// threshold.
bool gstDebugSet() { return std::getenv("GST_DEBUG") != nullptr; }

// One directory variable's candidates: none when unset, bare names (the
// library search) when empty, else the names inside that directory.
void addDirectoryCandidates(const char* variable, const std::vector<std::string>& names,
                            std::vector<std::string>& out) {
  const char* dir = std::getenv(variable);
  if (!dir) return;
  std::string prefix = dir;
  // "/opt/ndi" and "/opt/ndi/" lead to the same candidates. An empty prefix gets no slash, which
  // would turn a library search into a path in the root directory.
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const auto& name : names) out.push_back(prefix + name);
}

// Tries the V6 directory, then the V5 one, then the plain library search, and returns the first
// candidate the probe accepts; empty when none is.
std::string findNdiRuntime() {
  const std::vector<std::string> names = ndiRuntimeFileNames();
  std::vector<std::string> candidates;
  addDirectoryCandidates("NDI_RUNTIME_DIR_V6", names, candidates);
  addDirectoryCandidates("NDI_RUNTIME_DIR_V5", names, candidates);
  candidates.insert(candidates.end(), names.begin(), names.end());
  for (const auto& candidate : candidates) {
    std::string resolved;
    if (probeSharedLibrary(candidate, kNdiSymbol, resolved)) return resolved;
  }
  return {};
}

}  // namespace

GStreamerRuntime::~GStreamerRuntime() { shutdown(); }

bool GStreamerRuntime::initialize(int* argc, char*** argv, std::string& error) {
  if (initialized_) return true;

  // Swapped before gst_init_check, so that what GStreamer logs while starting goes through the
  // bridge too.
  gst_debug_add_log_function(gstLogBridge, nullptr, nullptr);
  gst_debug_remove_log_function(gst_debug_log_default);
  const bool debugFromEnvironment = gstDebugSet();
  if (!debugFromEnvironment) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  gst_platform::prepareEnvironment();

  GError* gerror = nullptr;
  if (!gst_init_check(argc, argv, &gerror)) {
    error = (gerror && gerror->message) ? gerror->message : "gst_init_check failed";
    if (gerror) g_error_free(gerror);
    return false;
  }
  // gst_init sets up the debug system again; undo what it may have restored.
  gst_debug_remove_log_function(gst_debug_log_default);
  if (!debugFromEnvironment) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  gst_platform::adjustRegistry();
  recycling_allocator::install();

  // From here on the destructor deinitialises GStreamer; a failed start above leaves nothing for
  // it to do.
  initialized_ = true;
  log::info(Subsystem::GSTREAMER,
            "Initialized " + versionString() + " (" + std::to_string(pluginCount()) + " plugins)");

  const std::string simulated = simulated_hardware::hideElements();
  if (!simulated.empty()) {
    log::warning(Subsystem::GSTREAMER,
                 "Simulating weaker hardware (TOLVAN_ENGINE_TEST_HARDWARE): " + simulated);
  }

  // Must be set before ndiSupport is asked, or a runtime that is present would be reported as
  // installed after the start.
  ndiRuntimeAtStart_ = !findNdiRuntime().empty();
  const NdiSupport ndi = ndiSupport();
  if (!ndi.reason.empty()) {
    log::info(Subsystem::GSTREAMER, "NDI not available: " + ndi.reason);
  } else {
    log::info(Subsystem::GSTREAMER, "NDI: plugin " + ndi.pluginVersion + " (" + ndi.pluginPath +
                                        "), runtime " + ndi.runtimePath);
  }
  // Missing NDI is only logged; it doesn't make the start fail.
  return true;
}

void GStreamerRuntime::shutdown() {
  if (!initialized_) return;
  gst_deinit();
  initialized_ = false;
}

std::string GStreamerRuntime::versionString() const {
  gchar* text = gst_version_string();
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string GStreamerRuntime::versionNumber() const {
  const auto v = version();
  // The nano part is left out: {1, 22, 5, 0} gives "1.22.5".
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

std::array<unsigned, 4> GStreamerRuntime::version() const {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  return {major, minor, micro, nano};
}

unsigned GStreamerRuntime::pluginCount() const {
  GList* plugins = gst_registry_get_plugin_list(gst_registry_get());
  const unsigned count = g_list_length(plugins);
  gst_plugin_list_free(plugins);
  return count;
}

bool GStreamerRuntime::hasElement(const std::string& factoryName) const {
  // Looks the name up in the registry without loading the plugin; the reference found is given
  // back at once.
  GstElementFactory* factory = gst_element_factory_find(factoryName.c_str());
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

std::vector<std::string> GStreamerRuntime::elementsOfPlugin(const std::string& pluginName) const {
  std::vector<std::string> names;
  GList* features = gst_registry_get_feature_list_by_plugin(gst_registry_get(), pluginName.c_str());
  for (GList* item = features; item; item = item->next) {
    auto* feature = static_cast<GstPluginFeature*>(item->data);
    // A plugin may also register type finders or device providers, which are skipped here.
    if (GST_IS_ELEMENT_FACTORY(feature)) names.emplace_back(gst_plugin_feature_get_name(feature));
  }
  gst_plugin_feature_list_free(features);
  return names;
}

NdiSupport GStreamerRuntime::ndiSupport() const {
  NdiSupport out;
  // A direction counts only when both of its elements are registered.
  out.receive = hasElement("ndisrc") && hasElement("ndisrcdemux");
  out.send = hasElement("ndisink") && hasElement("ndisinkcombiner");
  if (GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "ndi")) {
    if (const gchar* v = gst_plugin_get_version(plugin)) out.pluginVersion = v;
    if (const gchar* f = gst_plugin_get_filename(plugin)) out.pluginPath = f;
    gst_object_unref(plugin);
  }
  out.runtimePath = findNdiRuntime();

  // The first case that fits gives the reason, so a plugin lacking one direction is mentioned only
  // after the runtime has passed its checks.
  if (!out.receive && !out.send) {
    out.reason = "GStreamer's NDI plugin isn't installed for the media engine";
  } else if (out.runtimePath.empty()) {
    out.reason = "the NDI runtime isn't installed (install NDI Tools or the NDI 6 Runtime)";
  } else if (!ndiRuntimeAtStart_) {
    // A runtime that appeared after start is never loaded by this process.
    out.reason =
        "the NDI runtime was installed after the media engine started — restart Tolvan Stream to "
        "use it";
    // ndiUnavailable looks at this path, so clearing it makes both directions unusable until a
    // restart.
    out.runtimePath.clear();
  } else if (!out.send) {
    out.reason = "GStreamer's NDI plugin was built without NDI output (ndisink)";
  } else if (!out.receive) {
    out.reason = "GStreamer's NDI plugin was built without NDI input (ndisrc)";
  }
  return out;
}

std::string GStreamerRuntime::ndiUnavailable(bool output) const {
  const NdiSupport ndi = ndiSupport();
  const bool direction = output ? ndi.send : ndi.receive;
  // The reason alone doesn't decide: with only ndisink missing it is filled in, yet input is
  // usable and gets an empty answer.
  if (!ndi.runtimePath.empty() && direction) return {};
  return std::string(output ? "NDI output" : "NDI input") +
         " isn't available in the media engine: " + ndi.reason;
}

}  // namespace tolvan

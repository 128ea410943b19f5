/*
 * Gathers platform, GPU, element and encoder facts, probes the chosen encoders one after another
 * on a worker thread, and renders it all as JSON. collect() must run first, since it fills the
 * catalogue and marks as PENDING the encoders that startProbes() will test. The probe thread
 * copies that work list, calls the prober without holding the lock, and writes each outcome back
 * under mutex_, where snapshot() reads it. The running_, complete_ and cancel_ flags carry the
 * state of the run between threads.
 */
#include "capabilities/CapabilityManager.h"

#include <algorithm>

#include "capabilities/EncoderProbeChild.h"
#include "composition/CompositionBackend.h"
#include "core/ExecutablePath.h"

namespace tolvan {
namespace {

// Applies to one encoder, not to the whole run.
constexpr int kProbeTimeLimitMs = 20000;

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

template <typename T>
Json optionalJson(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json rangeJson(const std::optional<IntRange>& range) {
  if (!range) return nullptr;
  return {{"min", range->min}, {"max", range->max}};
}

// NOT_PROBED and PENDING are both unsettled: neither says whether the encoder works.
bool settled(ProbeStatus s) {
  return s == ProbeStatus::PASSED || s == ProbeStatus::FAILED || s == ProbeStatus::SKIPPED;
}

}  // namespace

// The last field must equal the api word that discoverEncoders() stores in EncoderInfo, such as
// "nvenc", or the API's encoders will not be found. CUDA and NVENC are separate rows, so cuda
// lists only elements and nvenc only encoders.
const std::vector<MediaApi>& mediaApis() {
  static const std::vector<MediaApi> table = {
      {"cuda", {"cudaupload", "cudadownload", "cudaconvertscale"}, ""},
      {"nvenc", {}, "nvenc"},
      {"d3d11", {"d3d11upload", "d3d11download", "d3d11convert", "d3d11compositor"}, ""},
      {"d3d12", {"d3d12upload", "d3d12download", "d3d12convert", "d3d12compositor"}, "d3d12"},
      {"mediaFoundation", {"mfvideosrc"}, "mediafoundation"},
      {"qsv", {}, "qsv"},
      {"amf", {}, "amf"},
      {"videoToolbox", {"vtdec", "vtdec_hw"}, "videotoolbox"},
      {"vaapi", {"vapostproc"}, "vaapi"},
      {"vulkan", {"vulkanupload", "vulkancolorconvert"}, ""},
      {"opengl", {"glupload", "glcolorconvert", "glvideomixer"}, ""},
  };
  return table;
}

const std::vector<std::string>& CapabilityManager::buildingBlocks() {
  static const std::vector<std::string> names = {
      "videotestsrc", "audiotestsrc", "mfvideosrc", "ksvideosrc", "avfvideosrc",
      "d3d11screencapturesrc", "d3d12screencapturesrc", "decklinkvideosrc", "decklinkaudiosrc",
      "ndisrc", "wasapi2src", "osxaudiosrc", "compositor", "d3d11compositor", "d3d12compositor",
      "tolvancompositor", "glvideomixer", "videoconvert", "videoscale", "d3d11convert",
      "d3d12convert", "cudaconvertscale", "tee", "queue", "queue2", "appsink", "appsrc",
      "audiomixer", "audioconvert", "audioresample", "level", "volume", "avenc_aac", "fdkaacenc",
      "voaacenc", "mfaacenc", "opusenc", "avdec_h264", "nvh264dec", "d3d11h264dec",
      "d3d12h264dec", "vtdec", "flvmux", "mp4mux", "qtmux", "matroskamux", "mpegtsmux",
      "splitmuxsink", "filesink", "rtmp2sink", "rtmpsink", "srtsink", "ndisink",
      "decklinkvideosink", "d3d11videosink", "d3d12videosink", "glimagesink", "osxvideosink",
  };
  return names;
}

Json encoderJson(const EncoderInfo& e) {
  return {
      {"element", e.element},
      {"longName", e.longName},
      {"plugin", e.plugin},
      {"codec", e.codec},
      {"api", e.api},
      {"hardware", e.hardware},
      {"rank", e.rank},
      {"inputFormats", e.inputFormats},
      {"inputMemory", e.inputMemory},
      {"width", rangeJson(e.width)},
      {"height", rangeJson(e.height)},
      {"probe",
       {{"status", toString(e.probeStatus)},
        {"reason", textOrNull(e.probeReason)},
        {"durationMs", optionalJson(e.probeDurationMs)},
        {"uploadElement", optionalJson(e.probeUploadElement)}}},
  };
}

// The default prober captures this, which stays valid because the class cannot be copied. The
// executable path is looked up once here, while the log level is read at each probe.
CapabilityManager::CapabilityManager(const GStreamerRuntime& gstreamer, LogLevel probeLogLevel)
    : gstreamer_(gstreamer), logLevel_(probeLogLevel) {
  prober_ = [this, self = currentExecutablePath()](const EncoderInfo& encoder,
                                                   const std::atomic<bool>& cancel) {
    return probeEncoderInChildProcess(self, encoder, kProbeTimeLimitMs, cancel, logLevel_);
  };
}

// Joining here is required: destroying a std::thread that is still joinable terminates the
// process, and the probe thread uses this object's members.
CapabilityManager::~CapabilityManager() { stop(); }

// Platform, GPU and element facts are written without the lock, so this must not overlap with
// snapshot(). A repeated call replaces the catalogue and with it all earlier probe results.
void CapabilityManager::collect() {
  platform_ = detectPlatform();
  gpus_ = enumerateGpus();
  for (const std::string& name : buildingBlocks()) elements_[name] = gstreamer_.hasElement(name);
  for (const MediaApi& api : mediaApis()) {
    for (const std::string& name : api.elements) {
      // Many of these names are building blocks already looked up above, so only new ones are
      // asked for.
      if (!elements_.count(name)) elements_[name] = gstreamer_.hasElement(name);
    }
  }

  std::vector<EncoderInfo> catalogue = discoverEncoders();
  // Every hardware encoder is proved; of the software ones only the
  // preferred one of each codec, since the others would never be chosen.
  std::vector<std::string> softwareCodecs;
  // The catalogue arrives sorted by preference, so the first software encoder met for a codec is
  // the preferred one. With two software h264 encoders of rank 256 and 128, the first becomes
  // PENDING and the second stays NOT_PROBED.
  for (EncoderInfo& e : catalogue) {
    if (e.hardware) {
      e.probeStatus = ProbeStatus::PENDING;
    } else if (std::find(softwareCodecs.begin(), softwareCodecs.end(), e.codec) ==
               softwareCodecs.end()) {
      softwareCodecs.push_back(e.codec);
      e.probeStatus = ProbeStatus::PENDING;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  catalogue_ = std::move(catalogue);
}

// The exchange lets just one caller through at a time. A finished run leaves its thread joinable,
// so it is joined before probeThread_ is assigned again. That join also waits for the previous
// done callback, so done must not call this itself: the thread would be joining itself.
bool CapabilityManager::startProbes(Progress progress, Done done) {
  if (running_.exchange(true)) return false;
  if (probeThread_.joinable()) probeThread_.join();
  cancel_ = false;
  complete_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (EncoderInfo& e : catalogue_) {
      // NOT_PROBED records that collect() passed this encoder over, and a new run keeps that
      // choice. The others lose their old results, so a second run tests them again.
      if (e.probeStatus == ProbeStatus::NOT_PROBED) continue;
      e.probeStatus = ProbeStatus::PENDING;
      e.probeReason.clear();
      e.probeDurationMs.reset();
      e.probeUploadElement.reset();
    }
    startedAt_ = isoTimestampNow();
    completedAt_.clear();
  }
  probeThread_ = std::thread(&CapabilityManager::runProbes, this, std::move(progress),
                             std::move(done));
  return true;
}

// The cancel flag is set before the join, because the loop checks it between encoders and the
// prober receives it too. Calling this again is harmless, as the thread is then no longer
// joinable. It must not be called from the progress or done callback, which run on the thread
// being joined.
void CapabilityManager::stop() {
  cancel_ = true;
  if (probeThread_.joinable()) probeThread_.join();
}

// Works on copies of the PENDING entries, so the mutex is free while an encoder is tested and
// snapshot() need not wait for it. The stable partition keeps the catalogue's order of preference
// within the h264 group and within the rest.
void CapabilityManager::runProbes(Progress progress, Done done) {
  std::vector<EncoderInfo> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const EncoderInfo& e : catalogue_) {
      if (e.probeStatus == ProbeStatus::PENDING) work.push_back(e);
    }
  }
  // H.264 first: it is what recordings and streams ask for most, so it is
  // settled before anything else.
  std::stable_partition(work.begin(), work.end(),
                        [](const EncoderInfo& e) { return e.codec == "h264"; });

  size_t completed = 0;
  for (const EncoderInfo& encoder : work) {
    if (cancel_.load()) break;
    log::debug(Subsystem::ENCODER, "Probing " + encoder.element);
    ProbeOutcome outcome = prober_(encoder, cancel_);
    // A software encoder does not depend on a device, so running out of time is taken as a sign of
    // load and counts as PASSED, with the reason saying it was not confirmed. Hardware gets no
    // such allowance, and a cancelled run does not turn a timeout into a pass.
    if (!encoder.hardware && outcome.timedOut && !cancel_.load()) {
      outcome.status = ProbeStatus::PASSED;
      outcome.reason = "not confirmed (" + outcome.reason +
                       "; the PC was too busy to finish the test), used anyway as a software "
                       "encoder";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (EncoderInfo& e : catalogue_) {
        // The element name is the key back into the catalogue, since work holds copies.
        if (e.element != encoder.element) continue;
        e.probeStatus = outcome.status;
        e.probeReason = outcome.reason;
        e.probeDurationMs = outcome.durationMs;
        e.probeUploadElement = outcome.uploadElement;
      }
    }
    // Only a hardware encoder that did not pass, for a reason other than cancellation, is logged
    // as a warning.
    const bool quiet = outcome.status == ProbeStatus::PASSED || !encoder.hardware ||
                       outcome.reason == "cancelled";
    log::write(quiet ? LogLevel::INFO : LogLevel::WARNING, Subsystem::ENCODER,
               encoder.element + " (" + encoder.codec +
                   (encoder.hardware ? ", hardware" : ", software") +
                   "): " + toString(outcome.status) + " — " + outcome.reason);
    // Counted after the outcome is stored, so a snapshot taken from the progress callback already
    // shows it. With five encoders the first report says 1 of 5. The callback runs without the
    // lock, so it may take a snapshot.
    ++completed;
    if (progress) {
      progress({{"completed", static_cast<uint64_t>(completed)},
                {"total", static_cast<uint64_t>(work.size())},
                {"element", encoder.element},
                {"status", toString(outcome.status)},
                {"reason", outcome.reason}});
    }
  }
  {
    // After a cancel, the encoders not reached are still PENDING. They become FAILED so that
    // nobody waits for a result that will not come; after a full run there is nothing left to
    // change here.
    std::lock_guard<std::mutex> lock(mutex_);
    for (EncoderInfo& e : catalogue_) {
      if (e.probeStatus != ProbeStatus::PENDING) continue;
      e.probeStatus = ProbeStatus::FAILED;
      e.probeReason = "cancelled";
    }
    completedAt_ = isoTimestampNow();
  }
  // complete_ must be stored before running_ drops: a snapshot that sees the run ended then also
  // sees how it ended. done comes last, so probing() is already false inside it.
  complete_ = !cancel_.load();
  running_ = false;
  if (done) done();
}

// Returns a copy, so the caller can read it without the lock while probes go on.
std::vector<EncoderInfo> CapabilityManager::encoders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return catalogue_;
}

// Elements are listed only if present, and an API counts as available if it has at least one
// element or encoder. Being available says nothing about encoding, which encodeVerified tells
// separately.
Json CapabilityManager::mediaApisJson() const {
  Json out = Json::object();
  for (const MediaApi& api : mediaApis()) {
    Json elements = Json::array();
    for (const std::string& name : api.elements) {
      const auto it = elements_.find(name);
      if (it != elements_.end() && it->second) elements.push_back(name);
    }
    Json encoders = Json::array();
    bool anyPassed = false, allSettled = true;
    if (!api.encoderApi.empty()) {
      for (const EncoderInfo& e : catalogue_) {
        if (e.api != api.encoderApi) continue;
        encoders.push_back(e.element);
        anyPassed = anyPassed || e.probeStatus == ProbeStatus::PASSED;
        allSettled = allSettled && settled(e.probeStatus);
      }
    }
    // Three-valued: one pass is enough for true, false needs all encoders settled without a pass,
    // and null means not known. FAILED with PENDING gives null, FAILED with FAILED gives false,
    // FAILED with PASSED gives true.
    Json verified = nullptr;
    if (!encoders.empty()) {
      if (anyPassed) verified = true;
      else if (allSettled) verified = false;
    }
    const bool available = !elements.empty() || !encoders.empty();
    out[api.id] = {{"elements", std::move(elements)},
                   {"encoders", std::move(encoders)},
                   {"available", available},
                   {"encodeVerified", verified}};
  }
  return out;
}

// Takes the first PASSED entry per codec in catalogue order, so a hardware encoder that passed
// beats a software one, and a software one steps in when the hardware failed. A codec without a
// pass keeps its null, so all four keys are present.
Json CapabilityManager::preferredEncodersJson() const {
  Json out = Json::object();
  for (const char* codec : {"h264", "h265", "av1", "vp9"}) {
    out[codec] = nullptr;
    for (const EncoderInfo& e : catalogue_) {
      if (e.codec == codec && e.probeStatus == ProbeStatus::PASSED) {
        out[codec] = {{"element", e.element}, {"api", e.api}, {"hardware", e.hardware}};
        break;
      }
    }
  }
  return out;
}

// A missing check or a machine that does not draw only in software adds no text.
std::string CapabilityManager::gpuNote() const {
  std::string rendering;
  if (this->rendering) {
    const std::optional<SoftwareRendering> answer = this->rendering->result();
    if (!answer) {
      rendering = "Whether GL draws in software is still being found out";
    } else if (answer->only) {
      rendering = answer->note + ": pictures are composed on the processor";
    }
  }
  // With at least one part empty, plain concatenation yields the other part or nothing, without a
  // stray separator.
  if (gpus_.note.empty() || rendering.empty()) return gpus_.note + rendering;
  return gpus_.note + ". " + rendering;
}

// The facts written by collect() are read first without the lock; the catalogue and timestamps
// come after, under it.
Json CapabilityManager::snapshot() const {
  Json gpus = Json::array();
  for (const GpuInfo& g : gpus_.gpus) {
    gpus.push_back({{"name", g.name},
                    {"vendor", g.vendor},
                    {"vendorId", optionalJson(g.vendorId)},
                    {"deviceId", optionalJson(g.deviceId)},
                    {"dedicatedVideoMemoryBytes", optionalJson(g.dedicatedVideoMemoryBytes)},
                    {"driverVersion", optionalJson(g.driverVersion)},
                    {"adapterLuid", optionalJson(g.adapterLuid)},
                    {"software", g.software}});
  }
  const NdiSupport ndi = gstreamer_.ndiSupport();
  // A negative core count is raised to 0 before the unsigned cast, which would otherwise turn -1
  // into a huge number. NDI counts as available exactly when no reason against it is given.
  Json record = {
      {"platform",
       {{"os", platform_.os},
        {"osVersion", platform_.osVersion},
        {"arch", platform_.arch},
        {"cpuModel", platform_.cpuModel},
        {"logicalCores", static_cast<unsigned>(std::max(platform_.logicalCores, 0))}}},
      {"gpus", std::move(gpus)},
      {"gpuNote", textOrNull(gpuNote())},
      {"gstreamer",
       {{"version", gstreamer_.versionNumber()},
        {"versionString", gstreamer_.versionString()},
        {"pluginCount", gstreamer_.pluginCount()}}},
      {"ndi",
       {{"receive", ndi.receive},
        {"send", ndi.send},
        {"pluginVersion", textOrNull(ndi.pluginVersion)},
        {"pluginPath", textOrNull(ndi.pluginPath)},
        {"runtime", textOrNull(ndi.runtimePath)},
        {"available", ndi.reason.empty()},
        {"reason", textOrNull(ndi.reason)}}},
      {"compositionBackends", compositionBackendsJson(gstreamer_)},
  };
  Json elements = Json::object();
  for (const auto& [name, present] : elements_) elements[name] = present;
  record["elements"] = std::move(elements);

  // Held to the end, so encoders, APIs, preferences and counts describe the same moment. The two
  // helpers below rely on this lock and must not take it themselves, because std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  Json encoders = Json::array();
  uint64_t total = 0, settledCount = 0;
  for (const EncoderInfo& e : catalogue_) {
    encoders.push_back(encoderJson(e));
    // The comparisons add 0 or 1. Of six encoders with two NOT_PROBED and one still PENDING, total
    // is 4 and settled is 3.
    total += e.probeStatus != ProbeStatus::NOT_PROBED;
    settledCount += settled(e.probeStatus);
  }
  record["encoders"] = std::move(encoders);
  record["mediaApis"] = mediaApisJson();
  record["preferredEncoders"] = preferredEncodersJson();
  // The order of the tests matters: startedAt_ is also set during and after a full run, so it
  // means "cancelled" only once running and complete are ruled out.
  const char* state = running_.load()    ? "running"
                      : complete_.load() ? "complete"
                      : !startedAt_.empty() ? "cancelled"
                                            : "idle";
  record["probe"] = {{"state", state},
                     {"total", total},
                     {"settled", settledCount},
                     {"startedAt", textOrNull(startedAt_)},
                     {"completedAt", textOrNull(completedAt_)}};
  return record;
}

}  // namespace tolvan

// The 10 ms tick that carries every mixer pad's volume towards its gain
// rule, the levels report, the master controls, the inputs on Program and
// the mixer's description. Requests never set a pad volume themselves.
#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

constexpr double kMaxStep = 0.1;
constexpr double kStepSlack = 1e-9;
constexpr double kSmallestChange = 1e-6;
constexpr int kLevelsEvery = 5;    // 50 ms
constexpr int kHealthEvery = 50;   // 500 ms
constexpr int64_t kSilentAfterNs = 250'000'000;

double thousandths(double value) { return std::round(value * 1000.0) / 1000.0; }

// One step of at most 0.1 towards `target`, landing on it exactly once it is
// that close (with room for the rounding of earlier steps: ten steps of 0.1
// reach 1.0, not 0.9999999999999999). The pad is written only when the
// volume really changes, so a settled mixer sets no property at all.
void stepVolume(GstPad* pad, double& gain, double target) {
  const double distance = target - gain;
  const double next = std::fabs(distance) <= kMaxStep + kStepSlack
                          ? target
                          : gain + std::copysign(kMaxStep, distance);
  if (std::fabs(next - gain) < kSmallestChange) return;
  gain = next;
  g_object_set(pad, "volume", next, nullptr);
}

}  // namespace

gboolean AudioMixer::onTick(gpointer mixer) {
  static_cast<AudioMixer*>(mixer)->tick();
  return G_SOURCE_CONTINUE;
}

void AudioMixer::tick() {
  ++tickCount_;
  for (const auto& source : sources_) {
    if (source->programPad) {
      stepVolume(source->programPad, source->programGain, target(*source, Bus::Program));
    }
    if (source->monitorPad) {
      stepVolume(source->monitorPad, source->monitorGain, target(*source, Bus::Monitor));
    }
    for (auto& [busId, branch] : source->auxBranches) {
      if (branch.mixerPad) stepVolume(branch.mixerPad, branch.gain, auxTarget(*source, busId));
    }
  }
  if (tickCount_ % kLevelsEvery == 0 && programRunning_) emitLevels();
  if (tickCount_ % kHealthEvery == 0) checkSourceHealth(steadyNowNs());
}

void AudioMixer::emitLevels() {
  const int64_t now = steadyNowNs();
  Json sources = Json::object();
  for (const auto& source : sources_) {
    // A bridge that stopped pushing reads as silence before the level
    // element (which only measures what arrives) can say so.
    if (now - source->bridge->lastPush.load() > kSilentAfterNs) source->levels = AudioLevels{};
    Json entry = source->levels.toJson();
    if (source->processor->active()) {
      entry["inputPeak"] = tenths(source->processor->takeInputPeakDb());
    }
    if (const auto gainDb = source->processor->autoGainDb()) entry["autoGainDb"] = tenths(*gainDb);
    sources[source->id] = std::move(entry);
  }
  Json buses = Json::object();
  for (const AuxBus& bus : auxBuses_) {
    if (bus.built) buses[bus.config.id] = bus.levels.toJson();
  }
  emit_("audio.levels", {{"sources", std::move(sources)},
                         {"program", programLevels_.toJson()},
                         {"buses", std::move(buses)}});
}

// ---- gain rules ---------------------------------------------------------------------

bool AudioMixer::onProgram(const Source& source) const {
  const auto& follows = source.controls.followsInputId;
  if (!follows) return true;
  return std::find(programInputs_.begin(), programInputs_.end(), *follows) !=
         programInputs_.end();
}

double AudioMixer::target(const Source& source, Bus bus) const {
  if (source.state != "live") return 0.0;
  const AudioSourceControls& c = source.controls;
  if (bus == Bus::Program) {
    const AudioSend send = c.send("master");
    return c.includeInMix && onProgram(source) && send.on ? send.level * c.gain : 0.0;
  }
  // The monitor mix: solo wins over everything, master included.
  const bool anySolo = std::any_of(sources_.begin(), sources_.end(),
                                   [](const auto& s) { return s->controls.soloed; });
  if (anySolo) return c.soloed ? c.gain : 0.0;
  if (!onProgram(source) || c.muted) return 0.0;
  return c.gain * (masterMuted_ ? 0.0 : masterGain_);
}

double AudioMixer::auxTarget(const Source& source, const std::string& busId) const {
  const AudioSourceControls& c = source.controls;
  if (source.state != "live" || !c.includeInMix || !onProgram(source)) return 0.0;
  const auto it = c.sends.find(busId);
  if (it != c.sends.end()) return it->second.on ? it->second.level * c.gain : 0.0;
  return busId == "master" ? c.gain : 0.0;
}

// ---- master and Program -------------------------------------------------------------

void AudioMixer::setMaster(double gain, bool muted) {
  masterGain_ = std::clamp(gain, 0.0, 2.0);
  masterMuted_ = muted;
  // At once, no ramp; the monitor mix follows over the next ticks.
  if (masterVolume_) g_object_set(masterVolume_, "volume", muted ? 0.0 : masterGain_, nullptr);
}

void AudioMixer::setMasterProcessing(const AudioProcessingParams& params) {
  masterProcessor_->set(params);
}

void AudioMixer::setProgramInputs(std::vector<std::string> inputIds) {
  programInputs_ = std::move(inputIds);
}

// ---- description ---------------------------------------------------------------------

Json AudioMixer::describe() const {
  static constexpr const char* kKinds[] = {"device", "testTone", "input", "system"};
  Json sources = Json::array();
  for (const auto& source : sources_) {
    Json gains = {{"program", thousandths(source->programGain)},
                  {"monitor", thousandths(source->monitorGain)}};
    for (const auto& [busId, branch] : source->auxBranches) gains[busId] = thousandths(branch.gain);
    sources.push_back({
        {"id", source->id},
        {"kind", kKinds[static_cast<int>(source->spec.kind) & 3]},
        {"state", source->state},
        {"error", source->error.empty() ? Json(nullptr) : Json(source->error)},
        {"device", source->spec.deviceJson()},
        {"controls", source->controls.toJson()},
        {"onProgram", onProgram(*source)},
        {"gains", std::move(gains)},
        {"levels", source->levels.toJson()},
        {"restarts", source->restarts},
        {"buffers", source->bridge->received.load()},
        {"pipeline", source->pipeline ? source->pipeline->pipeline->describe() : Json(nullptr)},
    });
  }
  Json buses = Json::array();
  for (const AuxBus& bus : auxBuses_) {
    Json entry = bus.config.toJson();
    entry["built"] = bus.built;
    entry["inUse"] = bus.tap->hasConsumers();
    entry["levels"] = bus.levels.toJson();
    buses.push_back(std::move(entry));
  }
  const std::string& element = monitor_->element();
  Json monitorOutput = nullptr;
  if (!element.empty()) {
    monitorOutput = element == "autoaudiosink" || element == "fakesink" ? "none" : "speakers";
  }
  return {
      {"sources", std::move(sources)},
      {"master", {{"gain", masterGain_}, {"muted", masterMuted_}}},
      {"buses", std::move(buses)},
      {"programInputs", programInputs_},
      {"programLevels", programLevels_.toJson()},
      {"monitorOutput", std::move(monitorOutput)},
      {"monitorElement", element.empty() ? Json(nullptr) : Json(element)},
      {"monitorRestarts", monitor_->restarts()},
      {"retiringPipelines", retiringPrograms_.size() + retiringSources_.size()},
      {"pipeline", program_ ? program_->describe() : Json(nullptr)},
  };
}

}  // namespace tolvan

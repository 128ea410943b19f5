// The aux buses: bus ids, the taps consumers take, and the removal of a
// bus's graph and of the sources' branches into it. Buses cannot be listed
// yet ("audio.setBuses" is not served), so `auxBuses_` stays empty and no
// bus graph is ever built.
#include <algorithm>
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"

namespace tolvan {

using namespace mixer_detail;

bool AudioMixer::validBusId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id == "master" || id == "monitor") return false;
  // Byte-wise ASCII test: the locale must not widen what a bus id may be.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<AudioBusConfig> AudioMixer::buses() const {
  std::vector<AudioBusConfig> configs;
  configs.reserve(auxBuses_.size());
  for (const AuxBus& bus : auxBuses_) configs.push_back(bus.config);
  return configs;
}

const AudioMixer::AuxBus* AudioMixer::findBus(const std::string& id) const {
  for (const AuxBus& bus : auxBuses_) {
    if (bus.config.id == id) return &bus;
  }
  return nullptr;
}

AudioMixer::AuxBus* AudioMixer::findBus(const std::string& id) {
  return const_cast<AuxBus*>(std::as_const(*this).findBus(id));
}

std::shared_ptr<MediaTap> AudioMixer::busTap(const std::string& busId, std::string& error) const {
  if (busId.empty() || busId == "master") return programTap_;
  const AuxBus* bus = findBus(busId);
  if (!bus) {
    error = "There's no audio bus \"" + busId + "\" in the mixer";
    return nullptr;
  }
  if (!bus->config.enabled) {
    error = (bus->config.name.empty() ? busId : bus->config.name) + " is turned off in the mixer";
    return nullptr;
  }
  return bus->tap;
}

bool AudioMixer::buildAuxBus(AuxBus& bus, bool, PipelineError& error) {
  error = PipelineError{"ELEMENT_MISSING", "Aux bus " + bus.config.id + " can't be built",
                        "", "", "", false};
  return false;
}

bool AudioMixer::attachAuxBranch(Source& source, AuxBus& bus, bool, PipelineError& error) {
  error = PipelineError{"LINK_FAILED",
                        "Could not route audio source " + source.id + " to bus " + bus.config.id,
                        "", "", "", false};
  return false;
}

void AudioMixer::detachAuxBranch(Source& source, const std::string& busId) {
  const auto it = source.auxBranches.find(busId);
  if (it == source.auxBranches.end()) return;
  AuxBranch& branch = it->second;
  releasePad(source.tee, branch.teePad);
  if (program_ && branch.queue) {
    gst_element_set_state(branch.queue, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(program_->pipeline), branch.queue);
  }
  AuxBus* bus = findBus(busId);
  releasePad(bus ? bus->mixer : nullptr, branch.mixerPad);
  source.auxBranches.erase(it);
}

void AudioMixer::removeAuxBus(AuxBus& bus) {
  for (auto& source : sources_) detachAuxBranch(*source, bus.config.id);
  releasePad(silenceTee_, bus.silenceTeePad);
  releasePad(bus.mixer, bus.silenceMixerPad);
  for (const std::string& name : bus.elementNames) removeElement(name);
  bus.elementNames.clear();
  bus.mixer = bus.volume = nullptr;
  bus.levels = AudioLevels{};
  bus.built = false;
}

void AudioMixer::forgetAuxGraphs() {
  // The pipeline that held them is gone or going; the pad references have
  // been moved or dropped by the caller.
  for (AuxBus& bus : auxBuses_) {
    bus.mixer = bus.volume = nullptr;
    bus.silenceTeePad = bus.silenceMixerPad = nullptr;
    bus.elementNames.clear();
    bus.levels = AudioLevels{};
    bus.built = false;
  }
  for (auto& source : sources_) source->auxBranches.clear();
}

}  // namespace tolvan

// The mixer's sources: lookups and the reported state with its event.
#include <optional>
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"

namespace tolvan {

const AudioMixer::Source* AudioMixer::find(const std::string& id) const {
  for (const auto& source : sources_) {
    if (source->id == id) return source.get();
  }
  return nullptr;
}

AudioMixer::Source* AudioMixer::find(const std::string& id) {
  return const_cast<Source*>(std::as_const(*this).find(id));
}

const AudioSourceControls* AudioMixer::controls(const std::string& id) const {
  const Source* source = find(id);
  return source ? &source->controls : nullptr;
}

void AudioMixer::setSourceState(Source& source, const std::string& state,
                                const std::string& error, std::optional<int> retryInMs) {
  if (state == source.state && error == source.error && !retryInMs) return;
  source.state = state;
  source.error = error;
  Json data = {{"sourceId", source.id},
               {"state", state},
               {"error", error.empty() ? Json(nullptr) : Json(error)},
               {"device", source.spec.deviceJson()}};
  if (retryInMs) data["retryInMs"] = *retryInMs;
  emit_("audio.sourceStateChanged", std::move(data));
}

// Sources are not added by request yet, so none waits here for the program
// mix to come up and none has a capture pipeline to watch.
void AudioMixer::maybeStartSource(Source&) {}

void AudioMixer::checkSourceHealth(int64_t) {}

}  // namespace tolvan

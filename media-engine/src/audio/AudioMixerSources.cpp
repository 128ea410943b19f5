// The mixer's sources: adding, controlling and removing them, the lookups
// and the reported state with its event.
#include <algorithm>
#include <optional>
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

using Kind = AudioSourceSpec::Kind;

// The refusal of a second source on what another source already takes;
// empty when there is none.
std::string clashWith(const AudioMixer::Source& other, const AudioSourceSpec& spec) {
  if (other.spec.kind != spec.kind) return {};
  switch (spec.kind) {
    case Kind::device:
      if (other.spec.device.id != spec.device.id) return {};
      return "\"" + spec.device.name + "\" is already open as audio source " + other.id;
    case Kind::input:
      // The match is on the id alone; the device name only makes the message readable.
      if (other.spec.inputId != spec.inputId) return {};
      return "Input " + spec.inputId + "'s sound is already audio source " + other.id;
    case Kind::system:
      return "Internal audio is already audio source " + other.id;
    // Test tones take nothing exclusive, so two of them never clash.
    case Kind::testTone:
      break;
  }
  return {};
}

}  // namespace

// Every refusal fills `message` and returns before a record is made, so a failed add leaves the
// source list and the serial as they were. True means the source was accepted, not that it is
// live.
bool AudioMixer::addSource(const std::string& id, const AudioSourceSpec& spec,
                           const AudioSourceControls& controls, std::string& message) {
  if (find(id)) {
    message = "Audio source " + id + " already exists";
    return false;
  }
  std::shared_ptr<AudioBridge> inputBridge;
  if (spec.kind == Kind::input) {
    inputBridge = inputAudio ? inputAudio(spec.inputId) : nullptr;
    if (!inputBridge) {
      message = "Input " + spec.inputId + " has no sound in the media engine";
      return false;
    }
  }
  for (const auto& other : sources_) {
    if (std::string clash = clashWith(*other, spec); !clash.empty()) {
      message = std::move(clash);
      return false;
    }
  }

  auto record = std::make_unique<Source>();
  record->id = id;
  record->serial = ++sourceSerial_;
  record->spec = spec;
  record->controls = controls;
  record->state.clear();  // so that "starting" below goes out as an event
  // An input's bridge already exists and is taken as it is; only a bridge made here is set to
  // follow the clock.
  if (inputBridge) {
    record->bridge = std::move(inputBridge);
  } else {
    record->bridge = std::make_shared<AudioBridge>();
    record->bridge->setFollowClock(true);
  }
  // Moving the unique_ptr leaves the record at its address, so this reference stays good after the
  // push.
  Source& source = *record;
  sources_.push_back(std::move(record));
  // Sent before the start below, so "starting" goes out ahead of any state the start itself
  // reports.
  setSourceState(source, "starting", "");

  if (programRunning_) {
    maybeStartSource(source);
  } else {
    ensureProgram();
  }
  return true;
}

bool AudioMixer::removeSource(const std::string& id) {
  const auto it = std::find_if(sources_.begin(), sources_.end(),
                               [&id](const auto& source) { return source->id == id; });
  if (it == sources_.end()) return false;
  Source& source = **it;
  // Zero means no timer is pending, and GLib must not be asked to remove source 0.
  if (source.retryTimer) g_source_remove(source.retryTimer);
  source.retryTimer = 0;
  // Must come before the erase, which destroys the record that `source` refers to.
  retireSourcePipeline(source, "audio source removed");
  sources_.erase(it);
  // Emitted directly because setSourceState needs a record, and this one is gone.
  emit_("audio.sourceStateChanged", {{"sourceId", id}, {"state", "removed"}, {"error", nullptr}});

  // A keep-alive key holds the program even with no sources. The retry timer is cancelled first so
  // that it cannot fire after the program is retired.
  if (sources_.empty() && keepAliveKeys_.empty()) {
    rebuildPending_ = false;
    if (programRetryTimer_) g_source_remove(programRetryTimer_);
    programRetryTimer_ = 0;
    retireProgram("no audio sources left");
    monitor_->stop();
  }
  return true;
}

// addSource refuses a second source on the same input, so one record or none is expected to match;
// none is no error.
void AudioMixer::followInput(const std::string& inputId) {
  for (const auto& source : sources_) {
    if (source->spec.kind == Kind::input && source->spec.inputId == inputId) {
      maybeStartSource(*source);
    }
  }
}

// Only stores the values. The next ticks read them through the gain rules and move each pad by at
// most 0.1: a live source whose program target drops from 1.0 to 0.5 gets there in five ticks,
// about 50 ms.
bool AudioMixer::setControls(const std::string& id, const AudioSourceControls& controls) {
  Source* source = find(id);
  if (!source) return false;
  source->controls = controls;
  return true;
}

bool AudioMixer::setProcessing(const std::string& id, const AudioProcessingParams& params) {
  Source* source = find(id);
  if (!source) return false;
  source->processing = params;
  // attachBranch gives this same processor to the branch's pad probe, so new parameters need no
  // relinking.
  source->processor->set(params);
  return true;
}

// The pointer is good only until removeSource erases the record; deferred work should keep the id
// and look it up again, as SourceRef does.
const AudioMixer::Source* AudioMixer::find(const std::string& id) const {
  for (const auto& source : sources_) {
    if (source->id == id) return source.get();
  }
  return nullptr;
}

AudioMixer::Source* AudioMixer::find(const std::string& id) {
  // as_const selects the const overload; without it this function would call itself.
  return const_cast<Source*>(std::as_const(*this).find(id));
}

const AudioSourceControls* AudioMixer::controls(const std::string& id) const {
  const Source* source = find(id);
  return source ? &source->controls : nullptr;
}

// A repeat of the same state and error is dropped unless it carries a retry delay, which listeners
// get each time. The gain rules give 0 for every state but "live", so leaving "live" also fades
// the source's pads out over the next ticks.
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

}  // namespace tolvan

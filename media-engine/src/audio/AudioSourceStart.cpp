// Starting a source once the program mix plays: an input's sound joins the
// program pipeline through the input's own bridge; every other source gets a
// capture pipeline of its own pushing into the source's bridge. A device that
// failed before is looked up again first, as it may have come back under a
// new handle.
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"
#include "core/Log.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

using Kind = AudioSourceSpec::Kind;

// What a capture pipeline that did not start was meant to do.
std::string couldNotOpen(const AudioSourceSpec& spec) {
  switch (spec.kind) {
    case Kind::device:
      return "Couldn't open \"" + spec.device.name + "\"";
    case Kind::system:
      return "Couldn't capture this computer's sound";
    default:
      return "Couldn't start the test tone";
  }
}

}  // namespace

bool AudioMixer::takeInputSound(Source& source) {
  std::shared_ptr<AudioBridge> bridge = inputAudio ? inputAudio(source.spec.inputId) : nullptr;
  if (bridge && bridge == source.bridge) return true;
  // What it mixed went with its input; a new input under the id brings a
  // bridge of its own.
  if (source.appsrc || source.branchAttached) detachBranch(source);
  source.levels = AudioLevels{};
  if (!bridge) {
    const std::string& id = source.spec.inputId;
    setSourceState(source, "error",
                   "Input " + id + "'s sound is gone — the source stays silent until an input " +
                       id + " with sound is added");
    return false;
  }
  source.bridge = std::move(bridge);
  setSourceState(source, "starting", "");
  return true;
}

void AudioMixer::maybeStartSource(Source& source) {
  if (source.spec.kind == Kind::input && !takeInputSound(source)) return;
  if (!programRunning_) return;
  if (source.spec.kind == Kind::input) {
    if (source.branchAttached) {
      if (source.state == "live") return;
    } else {
      PipelineError error;
      if (!attachBranch(source, true, error)) {
        detachBranch(source);
        // No retry: the next build of the program mix attaches it again.
        setSourceState(source, "error",
                       "The mixer couldn't take this input's sound (" + error.message + ")");
        return;
      }
      source.branchAttached = true;
    }
    source.liveSince = steadyNowNs();
    setSourceState(source, "live", "");
    return;
  }
  if (source.pipeline || source.retiring || source.retryTimer || source.lookupTicket) return;
  startSource(source);
}

void AudioMixer::startSource(Source& source) {
  if (source.spec.kind != Kind::device || source.restarts == 0) {
    openSource(source);
    return;
  }
  const uint64_t ticket = ++lookupCounter_;
  source.lookupTicket = ticket;
  listAudioInputsAsync([ref = SourceRef{{this, alive_}, source.id}, ticket](AudioDeviceList devices) {
    Source* found = ref.source();
    // A list asked for by a source since removed, re-added or retried again.
    if (!found || found->lookupTicket != ticket) return;
    ref.mixer.mixer->onDeviceList(*found, devices);
  });
}

void AudioMixer::onDeviceList(Source& source, const AudioDeviceList& devices) {
  source.lookupTicket = 0;
  if (!programRunning_ || source.pipeline || source.retiring || source.retryTimer) {
    maybeStartSource(source);
    return;
  }
  std::string error;
  const AudioDevice* device = findAudioDevice(devices, source.spec.device.id, "", error);
  if (!device) device = findAudioDevice(devices, "", source.spec.device.name, error);
  if (!device) {
    scheduleRetry(source, "\"" + source.spec.device.name + "\" is not connected");
    return;
  }
  source.spec.device = *device;
  openSource(source);
}

void AudioMixer::openSource(Source& source) {
  PipelineError error;
  if (!attachBranch(source, true, error)) {
    detachBranch(source);
    scheduleRetry(source, "The mixer couldn't take this source (" + error.message + ")");
    return;
  }
  auto pipeline = std::make_unique<AudioInputPipeline>(source.id, source.spec, source.bridge);
  ManagedPipeline::Callbacks callbacks =
      callbacksFor_ ? callbacksFor_("audio:" + source.id) : ManagedPipeline::Callbacks{};
  if (!pipeline->start(std::move(callbacks), captureEvents(source.id), error)) {
    pipeline.reset();
    detachBranch(source);
    scheduleRetry(source, couldNotOpen(source.spec) + ": " + error.message);
    return;
  }
  source.pipeline = std::move(pipeline);
  source.openedAt = steadyNowNs();
  // A new capture is watched for crackle from scratch.
  source.crackleWindowStart = 0;
  setSourceState(source, "starting", "");
}

AudioInputPipeline::Events AudioMixer::captureEvents(const std::string& id) {
  const SourceRef ref{{this, alive_}, id};
  AudioInputPipeline::Events events;
  events.onStarted = [ref] {
    Source* source = ref.source();
    if (!source || source->state == "live") return;
    source->liveSince = steadyNowNs();
    ref.mixer.mixer->setSourceState(*source, "live", "");
  };
  events.onError = [ref](const std::string& message) {
    if (Source* source = ref.source()) ref.mixer.mixer->failSource(*source, message);
  };
  // While the branch exists its own level element measures the source.
  events.onLevels = [ref](const AudioLevels& levels) {
    Source* source = ref.source();
    if (source && !source->appsrc) source->levels = levels;
  };
  return events;
}

}  // namespace tolvan

// Starting an output: the refusals that change nothing, the keep-alive keys,
// an audio output's playback-device lookup or an SDI output's listing (both
// on the device-scan thread), the wait for Program (50 ms apart, 3 s at
// most) and the output's own start. A start waiting for its
// device or for Program is kept by id: a stop or a new start of the id
// supersedes it, and it then fails instead of starting an output nobody
// wants any more.
#include <utility>

#include "audio/AudioMixer.h"
#include "core/MainLoop.h"
#include "gst/GStreamerRuntime.h"
#include "output/OutputSinks.h"
#include "output/SdiDevice.h"
#include "output/SdiModes.h"
#include "production/ProductionEngine.h"

namespace tolvan {
namespace {

constexpr const char* kStartFailed = "PIPELINE_START_FAILED";

}  // namespace

void OutputSinks::start(const std::string& id, OutputSpec spec, StartCallback done) {
  if (spec.kind == "ndi") {
    if (std::string reason = runtime_.ndiUnavailable(true); !reason.empty()) {
      fail(done, "UNSUPPORTED", reason);
      return;
    }
  }
  if (spec.kind == "sdi") {
    if (!fakeSdiEnabled() && !runtime_.hasElement("decklinkvideosink")) {
      fail(done, "UNSUPPORTED", kNoDeckLinkOutput);
      return;
    }
    if (std::string busy = cardInUse(id, spec); !busy.empty()) {
      fail(done, "BAD_REQUEST", busy);
      return;
    }
  }
  if (const auto it = outputs_.find(id); it != outputs_.end()) {
    it->second->stop(true);
    outputs_.erase(it);
  }
  production_.setKeepAlive(kKeepAliveKey, true);
  if (spec.hasSound()) mixer_.setKeepAlive(kKeepAliveKey, true);
  if (spec.kind == "sdi" && spec.sdiMode.empty()) {
    spec.sdiMode = sdiModeMatching(production_.programFormat().fps);
  }

  // An earlier start of the id still waiting is superseded.
  pendingLookups_.erase(id);
  waitingStarts_.erase(id);
  const uint64_t number = ++startCounter_;
  if (spec.kind == "audio" && !spec.deviceId.empty()) {
    pendingLookups_[id] = Waiting{number, true};
    listAudioOutputsAsync([weak = std::weak_ptr<bool>(alive_), this, id, spec = std::move(spec),
                           done = std::move(done), number](AudioDeviceList devices) {
      const auto alive = weak.lock();
      if (alive && *alive) onPlaybackDevices(id, spec, done, number, devices);
    });
    return;
  }
  if (spec.kind == "sdi") {
    // A card's driver may take long to list its outputs.
    pendingLookups_[id] = Waiting{number, spec.hasSound()};
    listSdiOutputsAsync([weak = std::weak_ptr<bool>(alive_), this, id, spec = std::move(spec),
                         done = std::move(done), number](std::vector<SdiDevice> outputs) {
      const auto alive = weak.lock();
      if (alive && *alive) onSdiOutputs(id, spec, done, number, std::move(outputs));
    });
    return;
  }
  waitingStarts_[id] = Waiting{number, spec.hasSound()};
  attemptStart(id, spec, done, kProgramAttempts, Found{}, number);
}

bool OutputSinks::lookupWanted(const std::string& id, uint64_t number, const StartCallback& done,
                               const char* lookingFor) {
  const auto it = pendingLookups_.find(id);
  if (it == pendingLookups_.end() || it->second.number != number) {
    releaseProducers();
    fail(done, kStartFailed,
         std::string("Couldn't start the output: it was stopped or restarted while it looked "
                     "for its ") +
             lookingFor);
    return false;
  }
  pendingLookups_.erase(it);
  return true;
}

void OutputSinks::onPlaybackDevices(const std::string& id, const OutputSpec& spec,
                                    const StartCallback& done, uint64_t number,
                                    const AudioDeviceList& devices) {
  if (!lookupWanted(id, number, done, "sound device")) return;
  // Not finding it is no error here: the output's own build says so.
  std::string ignored;
  const AudioDevice* device = findAudioDevice(devices, spec.deviceId, "", ignored);
  if (!device && !spec.deviceName.empty())
    device = findAudioDevice(devices, "", spec.deviceName, ignored);
  Found found;
  if (device) found.playback = *device;
  waitingStarts_[id] = Waiting{number, true};
  attemptStart(id, spec, done, kProgramAttempts, found, number);
}

void OutputSinks::onSdiOutputs(const std::string& id, const OutputSpec& spec,
                               const StartCallback& done, uint64_t number,
                               std::vector<SdiDevice> outputs) {
  if (!lookupWanted(id, number, done, "SDI device")) return;
  // The card's absence is the output's own build's to say.
  Found found;
  found.sdiOutputs = std::move(outputs);
  waitingStarts_[id] = Waiting{number, spec.hasSound()};
  attemptStart(id, spec, done, kProgramAttempts, found, number);
}

void OutputSinks::attemptStart(const std::string& id, const OutputSpec& spec,
                               const StartCallback& done, int attemptsLeft, const Found& found,
                               uint64_t number) {
  const auto waiting = waitingStarts_.find(id);
  if (waiting == waitingStarts_.end() || waiting->second.number != number) {
    releaseProducers();
    fail(done, kStartFailed,
         "Couldn't start the output: it was stopped or restarted while it waited for Program");
    return;
  }
  const std::optional<CompositionBackend>& backend = production_.compositionBackend();
  if (!backend) {
    if (attemptsLeft <= 0) {
      waitingStarts_.erase(waiting);
      releaseProducers();
      fail(done, kStartFailed,
           "Program couldn't start in the media engine, so there's nothing to output");
      return;
    }
    postToMainLoopAfter(kProgramRetryMs, [weak = std::weak_ptr<bool>(alive_), this, id, spec, done,
                                          attemptsLeft, found, number] {
      const auto alive = weak.lock();
      if (alive && *alive) attemptStart(id, spec, done, attemptsLeft - 1, found, number);
    });
    return;
  }
  waitingStarts_.erase(waiting);

  // Two ids that waited for Program on one card: the first to get here has
  // it.
  if (spec.kind == "sdi") {
    if (std::string busy = cardInUse(id, spec); !busy.empty()) {
      releaseProducers();
      fail(done, "BAD_REQUEST", busy);
      return;
    }
  }
  std::shared_ptr<MediaTap> picture = pictureTap(spec);
  if (!picture) {
    releaseProducers();
    fail(done, "NOT_FOUND",
         spec.source == "portrait" ? "Portrait Program isn't on" : "No scene " + spec.sceneId);
    return;
  }
  std::shared_ptr<MediaTap> sound = mixer_.programTap();
  if (spec.hasSound()) {
    std::string error;
    sound = mixer_.busTap(spec.audioBus, error);
    if (!sound) {
      releaseProducers();
      fail(done, "NOT_FOUND", error);
      return;
    }
  }

  auto output = std::make_unique<OutputSink>(id, spec, *backend, std::move(picture),
                                             std::move(sound), surfaces_, emit_, callbacksFactory_);
  if (found.playback) output->setAudioDevice(*found.playback);
  if (found.sdiOutputs) output->setSdiOutputs(*found.sdiOutputs);
  std::string message;
  if (!output->start(message)) {
    output.reset();
    releaseProducers();
    fail(done, kStartFailed, "Couldn't start the output: " + message);
    return;
  }
  Json description = output->describe();
  std::unique_ptr<OutputSink>& stored = outputs_[id];
  if (stored) stored->stop(true);
  stored = std::move(output);
  // A restart may have dropped the last output with sound.
  releaseProducers();
  if (done) done(true, std::move(description), StartError{});
}

}  // namespace tolvan

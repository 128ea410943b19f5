// The audio mixer's requests: sources and their controls and processing,
// the master gain, mute and auto level, the inputs on Program that sources
// can follow, the aux buses, the mixer's state, the audio feeds to the app,
// and the listings of the sound devices. Also the SDI output listing, which
// the app reads beside its sound devices.
#include "engine/EngineRuntime.h"

#include <utility>
#include <vector>

#include "audio/AudioDevice.h"
#include "core/MainLoop.h"
#include "core/TimedActions.h"
#include "engine/AudioReaders.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "output/SdiDevice.h"
#include "output/SdiModes.h"

namespace tolvan {
namespace {

constexpr std::size_t kMaxSourceIdBytes = 128;
constexpr std::size_t kMaxProgramInputs = 64;
// Adding a capture device or camera takes input ids up to the same 128 bytes, as does
// "followsInputId". A lower limit here would refuse ids that could be added there.
constexpr std::size_t kMaxInputIdBytes = 128;
constexpr std::size_t kMaxFeedIdBytes = 64;
constexpr std::size_t kMaxTokenBytes = 128;

// "inputIds": at most 64 strings of 1 to 128 bytes.
bool readInputIds(const Json& params, std::vector<std::string>& ids, std::string& error) {
  const auto it = params.find("inputIds");
  // The limit is also written out in the message below. An empty array passes, which is how a
  // request says that no input is on Program.
  if (it == params.end() || !it->is_array() || it->size() > kMaxProgramInputs) {
    error = "inputIds must be an array of at most 64 input ids";
    return false;
  }
  for (const Json& entry : *it) {
    // The type test has to come first, because get_ref needs the value to be a string already.
    // Sizes count bytes, so a letter that takes two bytes in UTF-8 counts twice.
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
        entry.get_ref<const std::string&>().size() > kMaxInputIdBytes) {
      error = "inputIds must be strings of 1-128 characters";
      return false;
    }
    ids.push_back(entry.get<std::string>());
  }
  return true;
}

// "port" (required, even before "token"), "token", "rate", "channels".
bool readAudioFeedSpec(const Json& params, AudioFeedSpec& spec, std::string& error) {
  if (!params.contains("port")) {
    error = "port is required";
    return false;
  }
  // Read into a wider integer and narrowed at the end; the bounds of 1 to 65535 given to the
  // reader are what let it fit 16 bits.
  int32_t port = 0;
  if (!params::readInt(params, "port", 1, 65535, port, error) ||
      !params::readString(params, "token", kMaxTokenBytes, true, spec.token, error) ||
      !params::readInt(params, "rate", 8000, 48000, spec.rate, error) ||
      !params::readInt(params, "channels", 1, 2, spec.channels, error)) {
    return false;
  }
  spec.port = static_cast<uint16_t>(port);
  return true;
}

// {"outputs", "modes", "available", "reason"}.
Json sdiOutputListing(const std::vector<SdiDevice>& devices, bool available) {
  Json outputs = Json::array();
  for (const SdiDevice& device : devices) outputs.push_back(device.toJson());
  // The modes are listed even when no output is available. Both branches of the reason are wrapped
  // in Json because a conditional expression needs one common type.
  return {{"outputs", std::move(outputs)},
          {"modes", sdiModeNicks()},
          {"available", available},
          {"reason", available ? Json(nullptr) : Json(kNoDeckLinkOutput)}};
}

}  // namespace

// Each handler answers the request itself, at once or when a device scan comes back. A name that
// matches no line here returns without a response, so a new command needs its own line.
void EngineRuntime::handleAudio(const std::string& id, const std::string& command,
                                const Json& params) {
  if (command == "audio.addSource") return addAudioSource(id, params);
  if (command == "audio.removeSource") return removeAudioSource(id, params);
  if (command == "audio.setSource") return setAudioSource(id, params);
  if (command == "audio.setProcessing") return setAudioProcessing(id, params);
  if (command == "audio.setMaster") return setAudioMaster(id, params);
  if (command == "audio.setProgramInputs") return setAudioProgramInputs(id, params);
  if (command == "audio.setBuses") return setAudioBuses(id, params);
  if (command == "audio.getState") return answerAudioState(id);
  if (command == "audio.feed") return startAudioFeed(id, params);
  if (command == "audio.stopFeed") return stopAudioFeed(id, params);
  if (command == "devices.listAudioInputs") return listAudioDevices(id, true);
  if (command == "devices.listAudioOutputs") return listAudioDevices(id, false);
  if (command == "devices.listSdiOutputs") return listSdiDevices(id);
}

void EngineRuntime::listSdiDevices(const std::string& id) {
  // The devices are listed only when something can send to them, and on
  // the device-scan thread: a card's driver may take long to answer.
  if (!gstreamer_.hasElement("decklinkvideosink") && !fakeSdiEnabled()) {
    // Having no way to send SDI is answered as a success with an empty list, "available" false and
    // a reason, not as an error.
    respondOk(id, sdiOutputListing({}, false));
    return;
  }
  // The completion may run after the runtime has gone. It holds only a weak reference to the alive
  // flag, which doesn't prolong anything, and has to test it before any use of `this`.
  listSdiOutputsAsync([this, alive = std::weak_ptr<bool>(alive_), id](std::vector<SdiDevice> devices) {
    const auto held = alive.lock();
    if (held && *held) respondOk(id, sdiOutputListing(devices, true));
  });
}

// ---- sources --------------------------------------------------------------------------

void EngineRuntime::addAudioSource(const std::string& id, const Json& params) {
  std::string error;
  std::string sourceId;
  AudioSourceRequest request;
  if (!params::readString(params, "sourceId", kMaxSourceIdBytes, true, sourceId, error) ||
      !readAudioSourceRequest(params, request, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // System sound, inputs and test tones need no device lookup, so they are added and answered
  // before this call returns.
  if (request.spec.kind != AudioSourceSpec::Kind::device) {
    addAudioSourceNow(id, sourceId, request.spec, request.controls);
    return;
  }
  // A device is taken from a fresh listing, which runs on the device-scan
  // thread; the request is answered once it is back.
  listAudioInputsAsync([this, alive = std::weak_ptr<bool>(alive_), id, sourceId,
                        request = std::move(request)](AudioDeviceList devices) mutable {
    const auto held = alive.lock();
    // The mixer is tested along with the alive flag, since time has passed since the request and
    // addAudioSourceNow uses it unchecked.
    if (!held || !*held || !mixer_) return;
    std::string message;
    const AudioDevice* device =
        findAudioDevice(devices, request.deviceId, request.deviceName, message);
    if (!device) {
      respondError(id, protocol::code::kNotFound, message, true);
      return;
    }
    // The device is copied into the request, whose spec then owns it when the list is dropped.
    // This write is why the lambda is mutable.
    request.spec.device = *device;
    addAudioSourceNow(id, sourceId, request.spec, request.controls);
  });
}

void EngineRuntime::addAudioSourceNow(const std::string& id, const std::string& sourceId,
                                      const AudioSourceSpec& spec,
                                      const AudioSourceControls& controls) {
  std::string message;
  if (!mixer_->addSource(sourceId, spec, controls, message)) {
    respondError(id, protocol::code::kBadRequest, message, false);
    return;
  }
  respondOk(id, {{"sourceId", sourceId},
                 {"device", spec.deviceJson()},
                 {"controls", controls.toJson()}});
}

void EngineRuntime::removeAudioSource(const std::string& id, const Json& params) {
  std::string error;
  std::string sourceId;
  if (!params::readString(params, "sourceId", kMaxSourceIdBytes, true, sourceId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // A source that can't be removed isn't turned into an error; the caller learns the outcome from
  // "removed".
  respondOk(id, {{"removed", mixer_->removeSource(sourceId)}});
}

void EngineRuntime::setAudioSource(const std::string& id, const Json& params) {
  std::string error;
  std::string sourceId;
  if (!params::readString(params, "sourceId", kMaxSourceIdBytes, true, sourceId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  const AudioSourceControls* current = mixer_->controls(sourceId);
  if (!current) {
    respondError(id, protocol::code::kNotFound, "No audio source " + sourceId, true);
    return;
  }
  // The read goes into a copy, so a failure partway changes nothing in the mixer. With gain at
  // 1.0, a request for gain 0.5 and an unreadable "muted" sets 0.5 in the copy only, and the
  // source stays at 1.0.
  AudioSourceControls controls = *current;
  if (!readAudioControls(params, controls, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  mixer_->setControls(sourceId, controls);
  respondOk(id, {{"sourceId", sourceId}, {"controls", controls.toJson()}});
}

void EngineRuntime::setAudioProcessing(const std::string& id, const Json& params) {
  std::string error;
  std::string sourceId;
  // Starts from default values, not from the source's present processing. Unlike setAudioSource, a
  // request must therefore carry the whole chain: a key or block it leaves out goes back to its
  // default.
  AudioProcessingParams processing;
  if (!params::readString(params, "sourceId", kMaxSourceIdBytes, true, sourceId, error) ||
      !readAudioProcessing(params, processing, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (!mixer_->setProcessing(sourceId, processing)) {
    respondError(id, protocol::code::kNotFound, "No audio source " + sourceId, true);
    return;
  }
  respondOk(id, {{"sourceId", sourceId}, {"active", processing.active()}});
}

// ---- the master and Program -------------------------------------------------------------

void EngineRuntime::setAudioMaster(const std::string& id, const Json& params) {
  std::string error;
  // Seeded with the present values, so a request with only "muted" passes the same gain back to
  // setMaster.
  double gain = mixer_->masterGain();
  bool muted = mixer_->masterMuted();
  std::optional<AudioProcessingParams> processing;
  bool ok = params::readNumber(params, "gain", 0.0, 2.0, gain, error) &&
            params::readBool(params, "muted", muted, error);
  // A value that is not an object is passed over.
  if (const Json* block = params::member(params, "autoLevel"); ok && block && block->is_object()) {
    // Created only when the request has an "autoLevel" object, so other requests leave the
    // master's processing alone. It starts from defaults, which also apply to keys missing from
    // the block.
    processing.emplace();
    ok = readAutoLevel(*block, processing->autoLevel, error);
    if (!ok) error = "autoLevel: " + error;
  }
  if (!ok) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Nothing is applied until every part has been read, so a bad "autoLevel" also leaves the gain
  // and mute unchanged.
  if (processing) mixer_->setMasterProcessing(*processing);
  mixer_->setMaster(gain, muted);
  respondOk(id, {{"gain", gain}, {"muted", muted}});
}

// Sets which inputs are on Program, at once or at "atMs". A timed request is answered as soon as
// it is queued, not when the change happens, and at most one change stays pending: the latest
// request wins.
void EngineRuntime::setAudioProgramInputs(const std::string& id, const Json& params) {
  std::string error;
  std::vector<std::string> ids;
  // Zero lies in the past, so a request without "atMs" takes effect immediately.
  double atMs = 0.0;
  if (!readInputIds(params, ids, error) ||
      !params::readNumber(params, "atMs", 0.0, 1e15, atMs, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Counted only after the parameters have been read, so a refused request doesn't disturb a
  // change that is still waiting.
  const int64_t sequence = ++programInputsSequence_;
  // Must be built before the ids are moved into the timer job or the mixer below; afterwards the
  // answer could show an empty list.
  Json result = {{"inputIds", ids}};
  // A later request takes a waiting change back from the timer, and moves
  // the sequence on for one already on its way to the main loop.
  cancelTimedAction(std::exchange(programInputsTimer_, 0));
  if (atMs > epochMsNow()) {
    programInputsTimer_ = runAtEpochMs(atMs, [this, alive = mixer_->aliveFlag(), sequence,
                                              ids = std::move(ids)] {
      // The timer thread does nothing but post; the alive flag, the sequence and the mixer are
      // touched on the main loop alone.
      postToMainLoop([this, alive, sequence, ids] {
        auto flag = alive.lock();
        // The flag is tested first because the sequence is a member of `this`. Say change 5 has
        // been posted when request 6 arrives: cancelling comes too late, but 5 no longer equals
        // the counter and the old ids are dropped.
        if (!flag || !*flag || sequence != programInputsSequence_) return;
        mixer_->setProgramInputs(ids);
      });
    });
  } else {
    mixer_->setProgramInputs(std::move(ids));
  }
  respondOk(id, std::move(result));
}

// ---- aux buses --------------------------------------------------------------------------

void EngineRuntime::setAudioBuses(const std::string& id, const Json& params) {
  std::string error;
  std::vector<AudioBusConfig> buses;
  // Both steps write to the same error string, and setBuses is reached only with a list that was
  // read in full.
  if (!readAudioBuses(params, buses, error) || !mixer_->setBuses(buses, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  Json list = Json::array();
  // Answers with the buses the mixer now holds, not with an echo of the request.
  for (const AudioBusConfig& bus : mixer_->buses()) list.push_back(bus.toJson());
  respondOk(id, {{"buses", std::move(list)}});
}

void EngineRuntime::answerAudioState(const std::string& id) {
  Json state = mixer_->describe();
  // With no feeds object the key is still present, as an empty array, so a reader of the state
  // needs no special case.
  state["feeds"] = audioFeeds_ ? audioFeeds_->describe() : Json::array();
  respondOk(id, std::move(state));
}

// ---- audio feeds ----------------------------------------------------------------------

void EngineRuntime::startAudioFeed(const std::string& id, const Json& params) {
  std::string error;
  std::string feedId;
  AudioFeedSpec spec;
  if (!params::readString(params, "feedId", kMaxFeedIdBytes, true, feedId, error) ||
      !readAudioFeedSpec(params, spec, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // The parameters have been read by now, so a failure here is reported as a pipeline that didn't
  // start and not as a bad request.
  if (!audioFeeds_->set(feedId, spec, error)) {
    respondError(id, protocol::code::kPipelineStartFailed, error, true);
    return;
  }
  // Taken from the spec, so a caller that left out "rate" or "channels" learns the values used.
  respondOk(id, {{"feedId", feedId}, {"rate", spec.rate}, {"channels", spec.channels}});
}

void EngineRuntime::stopAudioFeed(const std::string& id, const Json& params) {
  std::string error;
  std::string feedId;
  if (!params::readString(params, "feedId", kMaxFeedIdBytes, true, feedId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  respondOk(id, {{"feedId", feedId}, {"removed", audioFeeds_->remove(feedId)}});
}

// ---- sound devices --------------------------------------------------------------------

void EngineRuntime::listAudioDevices(const std::string& id, bool inputs) {
  // One completion serves both listings, and `inputs` picks the key of the answer. It captures
  // copies because this function has returned by the time a scan ends, and tests the alive flag
  // before using `this`.
  auto answer = [this, alive = std::weak_ptr<bool>(alive_), id, inputs](AudioDeviceList devices) {
    const auto held = alive.lock();
    if (!held || !*held) return;
    Json list = Json::array();
    for (const AudioDevice& device : devices) list.push_back(device.toJson());
    respondOk(id, {{inputs ? "inputs" : "outputs", std::move(list)}});
  };
  if (inputs) {
    listAudioInputsAsync(std::move(answer));
  } else {
    listAudioOutputsAsync(std::move(answer));
  }
}

}  // namespace tolvan

// The audio mixer's requests: the master gain, mute and auto level, the
// inputs on Program that sources can follow, and the mixer's state. Also the
// SDI output listing, which the app reads beside its sound devices.
#include "engine/EngineRuntime.h"

#include <utility>
#include <vector>

#include "core/MainLoop.h"
#include "core/TimedActions.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "output/SdiDevice.h"
#include "output/SdiModes.h"

namespace tolvan {
namespace {

constexpr std::size_t kMaxProgramInputs = 64;
constexpr std::size_t kMaxInputIdBytes = 128;

// The auto level of the master's processing; every other stage keeps its
// default.
bool readAutoLevel(const Json& block, AudioProcessingParams& out, std::string& error) {
  AudioProcessingParams::AutoLevel& level = out.autoLevel;
  if (params::readBool(block, "enabled", level.enabled, error) &&
      params::readNumber(block, "targetDb", -40.0, 0.0, level.targetDb, error) &&
      params::readNumber(block, "maxBoostDb", 0.0, 36.0, level.maxBoostDb, error)) {
    return true;
  }
  error = "autoLevel: " + error;
  return false;
}

// "inputIds": at most 64 strings of 1 to 128 bytes.
bool readInputIds(const Json& params, std::vector<std::string>& ids, std::string& error) {
  const auto it = params.find("inputIds");
  if (it == params.end() || !it->is_array() || it->size() > kMaxProgramInputs) {
    error = "inputIds must be an array of at most 64 input ids";
    return false;
  }
  for (const Json& entry : *it) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
        entry.get_ref<const std::string&>().size() > kMaxInputIdBytes) {
      error = "inputIds must be strings of 1-128 characters";
      return false;
    }
    ids.push_back(entry.get<std::string>());
  }
  return true;
}

// {"outputs", "modes", "available", "reason"}; the devices are listed only
// when something can send to them.
Json sdiOutputListing(const GStreamerRuntime& gstreamer) {
  const bool available = gstreamer.hasElement("decklinkvideosink") || fakeSdiEnabled();
  Json outputs = Json::array();
  if (available) {
    for (const SdiDevice& device : listSdiOutputs()) outputs.push_back(device.toJson());
  }
  return {{"outputs", std::move(outputs)},
          {"modes", sdiModeNicks()},
          {"available", available},
          {"reason", available ? Json(nullptr) : Json(kNoDeckLinkOutput)}};
}

}  // namespace

void EngineRuntime::handleAudio(const std::string& id, const std::string& command,
                                const Json& params) {
  if (command == "devices.listSdiOutputs") {
    respondOk(id, sdiOutputListing(gstreamer_));
    return;
  }

  std::string error;
  if (command == "audio.setMaster") {
    double gain = mixer_->masterGain();
    bool muted = mixer_->masterMuted();
    std::optional<AudioProcessingParams> processing;
    bool ok = params::readNumber(params, "gain", 0.0, 2.0, gain, error) &&
              params::readBool(params, "muted", muted, error);
    // A value that is not an object is passed over.
    if (const Json* block = params::member(params, "autoLevel"); ok && block && block->is_object()) {
      processing.emplace();
      ok = readAutoLevel(*block, *processing, error);
    }
    if (!ok) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    if (processing) mixer_->setMasterProcessing(*processing);
    mixer_->setMaster(gain, muted);
    respondOk(id, {{"gain", gain}, {"muted", muted}});
    return;
  }

  if (command == "audio.setProgramInputs") {
    std::vector<std::string> ids;
    double atMs = 0.0;
    if (!readInputIds(params, ids, error) ||
        !params::readNumber(params, "atMs", 0.0, 1e15, atMs, error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    const int64_t sequence = ++programInputsSequence_;
    Json result = {{"inputIds", ids}};
    if (atMs > epochMsNow()) {
      // The timed job cannot be cancelled: a later request moves the
      // sequence on and the job drops itself on the main loop.
      runAtEpochMs(atMs, [this, alive = mixer_->aliveFlag(), sequence, ids = std::move(ids)] {
        postToMainLoop([this, alive, sequence, ids] {
          auto flag = alive.lock();
          if (!flag || !*flag || sequence != programInputsSequence_) return;
          mixer_->setProgramInputs(ids);
        });
      });
    } else {
      mixer_->setProgramInputs(std::move(ids));
    }
    respondOk(id, std::move(result));
    return;
  }

  if (command == "audio.getState") {
    Json state = mixer_->describe();
    state["feeds"] = Json::array();  // no audio feeds in this engine yet
    respondOk(id, std::move(state));
  }
}

}  // namespace tolvan

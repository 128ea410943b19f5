// The outputs' life apart from starting them: the keep-alive keys, stopping,
// the description and the lookups a start shares. Starting is in
// OutputSinksStart.cpp.
#include "output/OutputSinks.h"

#include <algorithm>
#include <utility>

#include "audio/AudioMixer.h"
#include "production/ProductionEngine.h"
#include "production/Scenes.h"

namespace tolvan {

OutputSinks::OutputSinks(const GStreamerRuntime& runtime, ProductionEngine& production,
                         AudioMixer& mixer, VideoSurfaceManager& surfaces,
                         OutputSink::EventSink emit, OutputSink::CallbacksFactory callbacksFactory)
    : runtime_(runtime),
      production_(production),
      mixer_(mixer),
      surfaces_(surfaces),
      emit_(std::move(emit)),
      callbacksFactory_(std::move(callbacksFactory)) {}

OutputSinks::~OutputSinks() {
  *alive_ = false;
  // The alive flag is already false here, so a timer or device list that comes in from now on
  // finds it false or expired and leaves this object alone.
  outputs_.clear();
}

bool OutputSinks::stop(const std::string& id) {
  // Erasing the entry is the whole cancellation. The lookup or retry already under way still
  // arrives, finds no entry with its number, releases the keys and fails its start, so the early
  // return below leaves both to it.
  const bool lookup = pendingLookups_.erase(id) > 0;
  const bool waiting = waitingStarts_.erase(id) > 0;
  const auto it = outputs_.find(id);
  if (it == outputs_.end()) return lookup || waiting;
  it->second->stop(false);
  outputs_.erase(it);
  // After the erase, because releaseProducers goes by what the three maps still hold.
  releaseProducers();
  return true;
}

void OutputSinks::stopAll() {
  for (auto& [id, output] : outputs_) output->stop(true);
  outputs_.clear();
  pendingLookups_.clear();
  waitingStarts_.clear();
  releaseProducers();
}

Json OutputSinks::describe() const {
  Json outputs = Json::array();
  // A waiting start isn't listed: an output is stored only once its own start has succeeded.
  for (const auto& [id, output] : outputs_) outputs.push_back(output->describe());
  return {{"outputs", std::move(outputs)}};
}

// The pointer is borrowed and dangles once that id is stopped or restarted.
const OutputSink* OutputSinks::find(const std::string& id) const {
  const auto it = outputs_.find(id);
  return it == outputs_.end() ? nullptr : it->second.get();
}

void OutputSinks::releaseProducers() {
  // A start still waiting holds the keys it took as a stored output does:
  // Program it waits for must not be retired under it.
  const auto hasSound = [](const auto& entry) { return entry.second.sound; };
  // With a silent SDI output stored and an NDI start waiting, both keys stay. If that start is
  // dropped, only the mixer's key goes, since the SDI output still needs Program.
  const bool sound =
      std::any_of(outputs_.begin(), outputs_.end(),
                  [](const auto& entry) { return entry.second->spec().hasSound(); }) ||
      std::any_of(pendingLookups_.begin(), pendingLookups_.end(), hasSound) ||
      std::any_of(waitingStarts_.begin(), waitingStarts_.end(), hasSound);
  if (outputs_.empty() && pendingLookups_.empty() && waitingStarts_.empty()) {
    production_.setKeepAlive(kKeepAliveKey, false);
  }
  if (!sound) mixer_.setKeepAlive(kKeepAliveKey, false);
}

std::string OutputSinks::cardInUse(const std::string& id, const OutputSpec& spec) const {
  for (const auto& [otherId, output] : outputs_) {
    // The id's own output is skipped, since `start` asks before stopping it and a restart on the
    // same card would otherwise refuse itself. Waiting starts aren't seen here, which is why
    // attemptStart asks again.
    if (otherId != id && output->spec().kind == "sdi" && output->spec().deviceId == spec.deviceId) {
      return "Another output is already sending to \"" +
             (spec.deviceName.empty() ? spec.deviceId : spec.deviceName) + "\"";
    }
  }
  return {};
}

// Null becomes NOT_FOUND in attemptStart, which words the message by source alone. A source not
// named here gets Program.
std::shared_ptr<MediaTap> OutputSinks::pictureTap(const OutputSpec& spec) const {
  if (spec.source == "portrait") {
    return production_.portraitFormat() ? production_.portraitTap() : nullptr;
  }
  if (spec.source == "preview") return production_.previewTap();
  // No scene can be found before the runtime links the scenes.
  if (spec.source == "scene") return scenes ? scenes->tap(spec.sceneId) : nullptr;
  return production_.programTap();
}

void OutputSinks::fail(const StartCallback& done, const char* code, const std::string& message) {
  if (done) done(false, nullptr, StartError{code, message});
}

}  // namespace tolvan

// The device output requests: "output.start" reads an output and hands it to
// the output sinks, which answer it when it runs or fails (possibly after
// waiting for Program); "output.stop" and "output.getState".
#include <algorithm>
#include <utility>

#include "engine/EngineRuntime.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"
#include "output/SdiModes.h"

namespace tolvan {
namespace {

// Compares against plain ASCII ranges, so the result doesn't depend on the locale, and each byte
// of an accented letter in UTF-8 is refused.
bool idCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The fields of "output.start", then the rules that depend on the kind.
bool readOutputSpec(const Json& params, OutputSpec& spec, std::string& error) {
  // The order matters: source is read before sceneId because whether sceneId is required depends
  // on it. With source "scene" a missing sceneId fails; with any other source it may be absent,
  // but one that is sent must still be a valid string.
  if (!params::readEnum(params, "source", {"program", "preview", "portrait", "scene"}, spec.source,
                        error) ||
      !params::readString(params, "sceneId", 64, spec.source == "scene", spec.sceneId, error) ||
      !params::readEnum(params, "kind", {"surface", "ndi", "virtualcam", "audio", "sdi"}, spec.kind,
                        error) ||
      !params::readString(params, "sdiMode", 32, false, spec.sdiMode, error) ||
      !params::readBool(params, "withAudio", spec.withAudio, error) ||
      !params::readString(params, "deviceId", 512, false, spec.deviceId, error) ||
      !params::readString(params, "deviceName", 256, false, spec.deviceName, error) ||
      !params::readString(params, "ndiName", 128, false, spec.ndiName, error) ||
      !params::readBool(params, "keepAspect", spec.keepAspect, error) ||
      !params::readAudioBus(params, spec.audioBus, error)) {
    return false;
  }
  // These rules need the kind and the other fields together, so they come after all the reads. An
  // empty string here means the key was absent, provided the field's default is empty, since the
  // reader refuses empty strings. An SDI mode is looked up only when one was named; without one
  // the output passes.
  if (spec.kind == "sdi" && spec.deviceId.empty()) {
    error = "deviceId (a devices.listSdiOutputs id) is required for an SDI output";
  } else if (spec.kind == "sdi" && !spec.sdiMode.empty() && !sdiMode(spec.sdiMode)) {
    error = "sdiMode must be one of devices.listSdiOutputs' modes";
  } else if (spec.kind == "ndi" && spec.ndiName.empty()) {
    error = "ndiName is required for an NDI output";
  } else {
    return true;
  }
  return false;
}

}  // namespace

// Serves three commands, telling two of them apart by name; whatever is neither "output.getState"
// nor "output.stop" is handled as a start. A new command routed here needs its own branch before
// the start code.
void EngineRuntime::handleOutput(const std::string& id, const std::string& command,
                                 const Json& params) {
  // Answered before outputId is read, because this command covers all outputs and needs no id.
  if (command == "output.getState") {
    respondOk(id, outputs_->describe());
    return;
  }

  std::string error;
  std::string outputId;
  if (!params::readString(params, "outputId", 64, true, outputId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // The reader has already refused an empty id, which this test alone would let through, as all_of
  // is true for an empty range.
  if (!std::all_of(outputId.begin(), outputId.end(),
                   [](char c) { return idCharacter(static_cast<unsigned char>(c)); })) {
    respondError(id, protocol::code::kBadRequest, "outputId must be letters, digits, _ or -",
                 false);
    return;
  }

  // Comes before the output's fields are read, so a stop needs nothing but the id.
  if (command == "output.stop") {
    if (outputs_->stop(outputId)) {
      respondOk(id, {{"outputId", outputId}, {"stopped", true}});
    } else {
      respondError(id, protocol::code::kNotFound, "No output " + outputId, false);
    }
    return;
  }

  OutputSpec spec;
  if (!readOutputSpec(params, spec, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // The callback may run after this handler has returned, so it holds its own copy of the request
  // id and uses nothing from params. Past this point the handler must not respond itself; the
  // callback gives the one answer.
  outputs_->start(outputId, std::move(spec),
                  [this, id](bool ok, Json result, OutputSinks::StartError failure) {
                    // A start that ends while the engine shuts down goes unanswered.
                    if (shuttingDown_) return;
                    if (ok) {
                      respondOk(id, std::move(result));
                    } else {
                      respondError(id, failure.code.c_str(), failure.message, false);
                    }
                  });
}

}  // namespace tolvan

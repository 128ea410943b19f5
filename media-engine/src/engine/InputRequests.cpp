// Requests that add, refresh and remove video inputs, and set an input's own
// look in Program.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {

// Looks an input up by id in the production's own description, scanning its list from the start.
// An unknown id gives an empty object rather than null, so a caller can use value() with a default
// on the result without checking it first.
Json EngineRuntime::describedInput(const std::string& inputId) const {
  // The description is held in a local because the loop walks a list inside it; looping over a
  // temporary's member would leave the list dangling.
  const Json report = production_->describe();
  for (const Json& entry : report["inputs"]) {
    if (entry["id"] == inputId) return entry;
  }
  return Json::object();
}

namespace {

// "crop" of a look: absent is no crop; anything but an object is refused,
// null included.
bool readLookCrop(const Json& params, CropFractions& crop, std::string& error) {
  const Json* value = params::member(params, "crop");
  if (!value) return true;
  if (!value->is_object()) {
    error = "crop must be an object";
    return false;
  }
  // A side that is absent keeps the value the caller's crop came with. The chain stops at the
  // first side refused, so the error names that one alone.
  if (!params::readNumber(*value, "left", 0.0, 0.95, crop.left, error) ||
      !params::readNumber(*value, "right", 0.0, 0.95, crop.right, error) ||
      !params::readNumber(*value, "top", 0.0, 0.95, crop.top, error) ||
      !params::readNumber(*value, "bottom", 0.0, 0.95, crop.bottom, error)) {
    // The reader knows only the inner key, so the prefix tells where it sits: "crop: left must be
    // a number from 0.000000 to 0.950000".
    error = "crop: " + error;
    return false;
  }
  // Each side may pass alone and still leave nothing with its opposite: left 0.5 and right 0.5 are
  // both in range, but their sum of 1.0 is refused. At least 5% of each dimension therefore
  // remains.
  if (crop.left + crop.right > 0.95 || crop.top + crop.bottom > 0.95) {
    error = "crop can't remove more than 95% of the width or height";
    return false;
  }
  return true;
}

}  // namespace

// Answers the request itself when the id is missing or malformed. A caller that gets false must
// return without responding, or the request would be answered twice.
bool EngineRuntime::readInputId(const std::string& id, const Json& params, std::string& inputId) {
  std::string error;
  if (params::readString(params, "inputId", 128, true, inputId, error)) return true;
  respondError(id, protocol::code::kBadRequest, error, false);
  return false;
}

void EngineRuntime::handleAddTestSignal(const std::string& id, const std::string&,
                                        const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string inputId;
  TestSignalConfig settings;
  // Fields the request leaves out keep the defaults of TestSignalConfig. Reading stops at the
  // first refused field, whose message becomes the reply.
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readInt(params, "width", 64, 7680, settings.width, error) ||
      !params::readInt(params, "height", 64, 4320, settings.height, error) ||
      !params::readInt(params, "fps", 1, 120, settings.fps, error) ||
      !params::readEnum(
          params, "pattern",
          {"smpte", "ball", "bar", "snow", "black", "white", "colors", "smpte100", "pinwheel"},
          settings.pattern, error) ||
      !params::readInt(params, "errorAfterFrames", 0, 1000000, settings.errorAfterFrames, error)) {
    bad(error);
    return;
  }
  // The range checks let odd sizes through, so 1281 by 720 gets this far and is refused here.
  if (settings.width % 2 != 0 || settings.height % 2 != 0) {
    bad("width and height must be even");
    return;
  }
  std::optional<CameraModeRequest> mode;
  if (!params::readModeRequest(params, mode, error)) {
    bad(error);
    return;
  }
  // The production can still refuse the input, and then writes its reason to the same error string
  // that the reply carries.
  if (!production_->addTestSignal(inputId, settings, mode, error)) {
    bad(error);
    return;
  }
  // Looked up only after the add has succeeded, so the reply shows the device and mode the
  // production now lists. Either one is null when the entry lacks it.
  const Json entry = describedInput(inputId);
  respondOk(id, {{"inputId", inputId},
                 {"device", entry.value("device", Json(nullptr))},
                 {"mode", entry.value("mode", Json(nullptr))}});
}

void EngineRuntime::handleRemoveInput(const std::string& id, const std::string&,
                                      const Json& params) {
  std::string inputId;
  if (!readInputId(id, params, inputId)) return;
  // The outcome goes into a successful reply as a flag, where a refresh turns the same kind of
  // false into a not-found error.
  respondOk(id, {{"removed", production_->removeInput(inputId)}});
}

void EngineRuntime::handleRefreshInput(const std::string& id, const std::string&,
                                       const Json& params) {
  std::string inputId;
  if (!readInputId(id, params, inputId)) return;
  if (!production_->refreshInput(inputId)) {
    respondError(id, protocol::code::kNotFound, "No input " + inputId, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

void EngineRuntime::handleSetLook(const std::string& id, const std::string&, const Json& params) {
  std::string error;
  std::string inputId;
  // Starts from the defaults, not from the input's present look. A field left out of the request
  // is therefore passed on at its default, and a client that wants to keep a value has to send it
  // again.
  InputLook look;
  // Position may be negative, but width and height start at 0.01, so a zero or negative size never
  // reaches the production.
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readNumber(params, "x", -10, 10, look.x, error) ||
      !params::readNumber(params, "y", -10, 10, look.y, error) ||
      !params::readNumber(params, "width", 0.01, 10, look.width, error) ||
      !params::readNumber(params, "height", 0.01, 10, look.height, error) ||
      !params::readEnum(params, "fit", {"contain", "cover", "stretch"}, look.fit, error) ||
      !params::readFraction(params, "opacity", look.opacity, error) ||
      !params::readNumber(params, "rotation", -360, 360, look.rotation, error) ||
      !readLookCrop(params, look.crop, error) || !params::readStyle(params, look.style, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (!production_->setInputLook(inputId, look)) {
    respondError(id, protocol::code::kNotFound, "No native input " + inputId, true);
    return;
  }
  // Sends back the complete look, including the defaults filled in for absent fields.
  respondOk(id, {{"inputId", inputId}, {"look", look.toJson()}});
}

void EngineRuntime::handleSetGain(const std::string& id, const std::string&, const Json& params) {
  std::string error;
  std::string inputId;
  double gain = 1.0;
  double rampMs = 0.0;
  std::optional<double> startAtMs;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readFraction(params, "gain", gain, error) ||
      !params::readNumber(params, "rampMs", 0.0, 60000.0, rampMs, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Presence is tested first because the reader also succeeds on an absent key, which would make
  // "not given" look like a start at 0. A null member counts as present and is refused by the
  // reader.
  if (params::member(params, "startAtMs")) {
    double at = 0.0;
    if (!params::readNumber(params, "startAtMs", 0.0, 1e15, at, error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    startAtMs = at;
  }
  // The cast drops any fraction, so a ramp of 250.9 ms becomes 250. The limit of 60000 keeps the
  // value well inside 32 bits.
  if (!production_->setGain(inputId, gain, static_cast<int32_t>(rampMs), startAtMs)) {
    respondError(id, protocol::code::kNotFound, "No input " + inputId, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}, {"gain", gain}});
}

}  // namespace tolvan

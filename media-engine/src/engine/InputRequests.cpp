// Requests that add, refresh and remove video inputs.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {

Json EngineRuntime::describedInput(const std::string& inputId) const {
  const Json report = production_->describe();
  for (const Json& entry : report["inputs"]) {
    if (entry["id"] == inputId) return entry;
  }
  return Json::object();
}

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
  if (settings.width % 2 != 0 || settings.height % 2 != 0) {
    bad("width and height must be even");
    return;
  }
  std::optional<CameraModeRequest> mode;
  if (!params::readModeRequest(params, mode, error)) {
    bad(error);
    return;
  }
  if (!production_->addTestSignal(inputId, settings, mode, error)) {
    bad(error);
    return;
  }
  const Json entry = describedInput(inputId);
  respondOk(id, {{"inputId", inputId},
                 {"device", entry.value("device", Json(nullptr))},
                 {"mode", entry.value("mode", Json(nullptr))}});
}

void EngineRuntime::handleRemoveInput(const std::string& id, const std::string&,
                                      const Json& params) {
  std::string inputId;
  if (!readInputId(id, params, inputId)) return;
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

}  // namespace tolvan

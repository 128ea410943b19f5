// Requests on production as a whole: its state, the Program format and the
// portrait Program. Each reads all of its parameters before it changes
// anything, so a refused request changes nothing.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {

void EngineRuntime::handleProduction(const std::string& id, const std::string& command,
                                     const Json&) {
  if (command == "production.getState") {
    respondOk(id, production_->describe());
    return;
  }
  respondError(id, protocol::code::kBadRequest, "Unknown production command " + command, false);
}

void EngineRuntime::handleConfigureProduction(const std::string& id, const std::string&,
                                              const Json& params) {
  ProgramFormat format = production_->programFormat();
  std::string error;
  if (!params::readInt(params, "width", 320, 7680, format.width, error) ||
      !params::readInt(params, "height", 180, 4320, format.height, error) ||
      !params::readInt(params, "fps", 1, 120, format.fps, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (format.width % 2 != 0 || format.height % 2 != 0) {
    respondError(id, protocol::code::kBadRequest, "width and height must be even", false);
    return;
  }
  production_->configure(format);
  respondOk(id, {{"format", production_->programFormat().toJson()}});
}

void EngineRuntime::handleSetPortrait(const std::string& id, const std::string&,
                                      const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  bool enabled = true;
  if (!params::readBool(params, "enabled", enabled, error)) return bad(error);
  if (!enabled) {
    production_->setPortrait(std::nullopt);
    respondOk(id, {{"portrait", nullptr}});
    return;
  }
  if (!params::member(params, "width") || !params::member(params, "height")) {
    return bad("width and height are required");
  }
  int32_t width = 0, height = 0;
  if (!params::readInt(params, "width", 180, 4320, width, error) ||
      !params::readInt(params, "height", 320, 7680, height, error)) {
    return bad(error);
  }
  if (width % 2 != 0 || height % 2 != 0) return bad("width and height must be even");
  production_->setPortrait(std::make_pair(width, height));
  const std::optional<ProgramFormat> portrait = production_->portraitFormat();
  respondOk(id, {{"portrait", portrait ? portrait->toJson() : Json(nullptr)}});
}

}  // namespace tolvan

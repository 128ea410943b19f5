// surface.frames and surface.stopFrames: the frame surfaces that send a
// picture of the engine to the app, and the taps they show.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {

// Serves both commands. Stopping needs only the surface id and returns before any of the picture
// settings are read, so the rest of the function is the start or change of a surface.
void EngineRuntime::handleFrameSurface(const std::string& id, const std::string& command,
                                       const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string surfaceId;
  if (!params::readString(params, "surfaceId", 160, true, surfaceId, error)) return bad(error);
  if (command == "surface.stopFrames") {
    if (!frameSurfaces_->remove(surfaceId)) {
      respondError(id, protocol::code::kNotFound, "No frame surface " + surfaceId, false);
      return;
    }
    // Reached only once the removal succeeded, and with the same surface id as at the start,
    // because production is told sizes under a key made from it.
    showInputAt(surfaceId, FrameSurfaceSpec{});
    respondOk(id, {{"surfaceId", surfaceId}, {"removed", true}});
    return;
  }

  FrameSurfaceSpec spec;
  if (!params::readEnum(params, "source",
                        {"program", "preview", "portrait", "input", "input-source", "scene"},
                        spec.source, error)) {
    return bad(error);
  }
  // These three sources name one of several things, so sourceId becomes required; program, preview
  // and portrait exist once and need none.
  const bool needsId =
      spec.source == "input" || spec.source == "input-source" || spec.source == "scene";
  if (!params::readString(params, "sourceId", 128, needsId, spec.sourceId, error) ||
      !params::readInt(params, "width", 16, 3840, spec.width, error) ||
      !params::readInt(params, "height", 16, 2160, spec.height, error) ||
      !params::readInt(params, "fps", 1, 60, spec.fps, error) ||
      !params::readInt(params, "quality", 1, 100, spec.quality, error) ||
      !params::readEnum(params, "transport", {"jpeg", "iosurface"}, spec.transport, error)) {
    return bad(error);
  }
  if (spec.source == "input-source" && spec.transport != "jpeg") {
    return bad("source \"input-source\" is sent as JPEG frames only");
  }
  // Each transport has its own required parameters: a machService for iosurface, a port and token
  // for the other. The sharing check is the one refusal here marked recoverable.
  if (spec.transport == "iosurface") {
    if (!params::readString(params, "machService", 127, true, spec.machService, error)) {
      return bad(error);
    }
    std::string message;
    if (!frameSurfaces_->canShareSurfaces(message)) {
      respondError(id, protocol::code::kUnsupported, message, true);
      return;
    }
  } else {
    if (!params::readInt(params, "port", 1, 65535, spec.port, error) ||
        !params::readString(params, "token", 128, true, spec.token, error)) {
      return bad(error);
    }
    // readInt accepts a missing key and leaves the field as it was, so presence needs its own
    // test. The token is covered by its required flag.
    if (!params.contains("port")) return bad("port is required");
  }
  // The ranges above let odd sizes through: 641 x 360 passes them and is refused here.
  if (spec.width % 2 != 0 || spec.height % 2 != 0) return bad("width and height must be even");

  std::string message;
  // Production hears of the size only after the surface is accepted, so a refused request leaves
  // no size behind.
  if (!frameSurfaces_->set(surfaceId, spec, message)) {
    respondError(id, protocol::code::kNotFound, message, false);
    return;
  }
  showInputAt(surfaceId, spec);
  // Echoes the values in use, including defaults for those the request left out.
  respondOk(id, {{"surfaceId", surfaceId},
                 {"width", spec.width},
                 {"height", spec.height},
                 {"fps", spec.fps}});
}

void EngineRuntime::showInputAt(const std::string& surfaceId, const FrameSurfaceSpec& spec) {
  if (!production_) return;
  // An input's picture is scaled down to the largest size it is drawn at;
  // a surface of it is one more such size, or its thumbnail would be
  // enlarged from a small box's picture.
  std::map<std::string, std::pair<int32_t, int32_t>> sizes;
  // Only "input" counts. The map is handed over even when empty, so a surface switched from an
  // input to program reports no size under its key.
  if (spec.source == "input") sizes[spec.sourceId] = {spec.width, spec.height};
  production_->setDrawnElsewhere("surface:" + surfaceId, std::move(sizes));
}

// Picks the tap by the same source names that handleFrameSurface accepts; a name added there
// without a branch here ends in null.
std::shared_ptr<MediaTap> EngineRuntime::frameSurfaceTap(const FrameSurfaceSpec& spec) const {
  if (!production_) return nullptr;
  if (spec.source == "input") return production_->inputTap(spec.sourceId);
  if (spec.source == "input-source") return production_->inputSourceTap(spec.sourceId);
  // Scenes are held apart from production, so their pointer needs its own null check.
  if (spec.source == "scene") return scenes_ ? scenes_->tap(spec.sourceId) : nullptr;
  if (spec.source == "program") return production_->programTap();
  if (spec.source == "preview") return production_->previewTap();
  if (spec.source == "portrait") {
    // Without a portrait format there is no portrait picture to show, so the tap is withheld.
    return production_->portraitFormat() ? production_->portraitTap() : nullptr;
  }
  return nullptr;
}

}  // namespace tolvan

// scene.set, scene.remove and scene.getState: the further composed pictures
// the app defines beside Preview and Program. A "scene.set" reads every
// parameter before it changes anything, so a refused request changes no
// scene.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {
namespace {

constexpr size_t kMaxSceneIdBytes = 64;
constexpr size_t kMaxInputIdBytes = 128;
constexpr size_t kMaxLayers = 64;

// Compares explicit ASCII ranges, so the result does not depend on the locale: "cam_1" passes,
// "cam 1" fails at the space.
bool validSceneId(const std::string& id) {
  for (const char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && c != '-') return false;
  }
  return true;
}

// One element of "layers"; a reader's failure comes back as its message.
bool readSceneLayer(const Json& entry, SceneLayerSpec& layer, std::string& error) {
  CropFractions& crop = layer.crop;
  // The readers run left to right and stop at the first failure, so error holds that reader's
  // message. The source has to be read before inputId, because its value decides whether inputId
  // is required.
  if (!params::readEnum(entry, "source", {"program", "preview", "input"}, layer.source, error) ||
      !params::readString(entry, "inputId", kMaxInputIdBytes, layer.source == "input",
                          layer.inputId, error) ||
      !params::readFraction(entry, "x", layer.x, error) ||
      !params::readFraction(entry, "y", layer.y, error) ||
      !params::readFraction(entry, "width", layer.width, error) ||
      !params::readFraction(entry, "height", layer.height, error) ||
      !params::readFraction(entry, "opacity", layer.opacity, error) ||
      !params::readEnum(entry, "fit", {"contain", "stretch"}, layer.fit, error)) {
    return false;
  }
  // Both extents have to be positive: width 0.5 with height 0 is refused.
  if (layer.width <= 0.0 || layer.height <= 0.0) {
    error = "width and height must be above 0";
    return false;
  }
  // These readers put the nested key before their message, and the caller adds its own, so a bad
  // crop reaches the client as "layers: crop: ...".
  return params::readStyle(entry, layer.style, error) &&
         params::readLayerCrop(entry, crop.left, crop.right, crop.top, crop.bottom, error);
}

// The scene's size, rate and layers; false with the answer's message.
bool readSceneSpec(const Json& params, SceneSpec& spec, std::string& error) {
  if (!params::readInt(params, "width", 64, 3840, spec.width, error) ||
      !params::readInt(params, "height", 64, 2160, spec.height, error) ||
      !params::readInt(params, "fps", 1, 60, spec.fps, error)) {
    return false;
  }
  // Runs after the range checks: 1920x1080 passes, 1921x1080 is in range but refused.
  if (spec.width % 2 != 0 || spec.height % 2 != 0) {
    error = "width and height must be even";
    return false;
  }
  // A missing "layers" is refused, but an empty array is accepted and gives a scene without
  // layers.
  const Json* layers = params::member(params, "layers");
  if (!layers || !layers->is_array() || layers->size() > kMaxLayers) {
    error = "layers must be an array of at most " + std::to_string(kMaxLayers);
    return false;
  }
  // Layers keep the order of the array. A failure part way leaves spec with the layers read so
  // far, so the caller must drop it when this returns false.
  for (const Json& entry : *layers) {
    if (!entry.is_object()) {
      error = "each layer must be an object";
      return false;
    }
    SceneLayerSpec layer;
    if (!readSceneLayer(entry, layer, error)) {
      error = "layers: " + error;
      return false;
    }
    spec.layers.push_back(std::move(layer));
  }
  return true;
}

}  // namespace

// Whatever is neither scene.getState nor scene.remove is handled as scene.set, so a further
// command routed here needs its own branch above that path.
void EngineRuntime::handleScene(const std::string& id, const std::string& command,
                                const Json& params) {
  // Answered before sceneId is read, since the state covers all scenes and needs no parameters.
  if (command == "scene.getState") {
    respondOk(id, scenes_->describe());
    return;
  }
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string sceneId;
  if (!params::readString(params, "sceneId", kMaxSceneIdBytes, true, sceneId, error)) {
    return bad(error);
  }
  if (!validSceneId(sceneId)) return bad("sceneId must be letters, digits, _ or -");

  if (command == "scene.remove") {
    if (!scenes_->remove(sceneId)) {
      respondError(id, protocol::code::kNotFound, "No scene " + sceneId, false);
      return;
    }
    respondOk(id, {{"sceneId", sceneId}, {"removed", true}});
    return;
  }

  SceneSpec spec;
  if (!readSceneSpec(params, spec, error)) return bad(error);
  scenes_->set(sceneId, std::move(spec));
  // Held in a named variable because the loop, and the entry it answers with, refer into it.
  const Json described = scenes_->describe();
  // The answer is the scene as the store describes it, not an echo of the request.
  for (const Json& entry : described["scenes"]) {
    if (entry["sceneId"] == sceneId) {
      respondOk(id, entry);
      return;
    }
  }
  // Reached when the description does not list the scene; the client then gets the id alone.
  respondOk(id, {{"sceneId", sceneId}});
}

}  // namespace tolvan

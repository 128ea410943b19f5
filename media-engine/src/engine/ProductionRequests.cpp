// Requests on production as a whole: its state, what Preview and Program
// show, black, overlays, the Program format and the portrait Program. Each
// reads all of its parameters before it changes anything, so a refused
// request changes nothing.
#include "engine/EngineRuntime.h"

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {

namespace {

// The limit holds for one list, so a request with three lists can carry up to 192 layers.
constexpr size_t kMaxLayers = 64;
constexpr size_t kMaxIdBytes = 128;

// "framing" of a layer: absent or null keeps none.
bool readFraming(const Json& entry, std::optional<PortraitFraming>& out, std::string& error) {
  const Json* value = params::member(entry, "framing");
  if (!value || value->is_null()) return true;
  if (!value->is_object()) {
    error = "must be an object";
    return false;
  }
  // Filled as a local and copied to `out` only after all four keys passed, so a failure leaves the
  // layer without a half-read framing.
  PortraitFraming framing;
  if (!params::readEnum(*value, "fit", {"cover", "contain"}, framing.fit, error) ||
      !params::readNumber(*value, "scale", 1.0, 3.0, framing.scale, error) ||
      !params::readNumber(*value, "x", -1.0, 1.0, framing.x, error) ||
      !params::readNumber(*value, "y", -1.0, 1.0, framing.y, error)) {
    return false;
  }
  out = framing;
  return true;
}

// "focus" of a layer: absent or null keeps none.
bool readFocus(const Json& entry, std::optional<LookFocus>& out, std::string& error) {
  const Json* value = params::member(entry, "focus");
  if (!value || value->is_null()) return true;
  if (!value->is_object()) {
    error = "must be an object";
    return false;
  }
  // As with the framing, `out` is set only once the whole object is valid.
  LookFocus focus;
  if (!params::readFraction(*value, "x", focus.x, error) ||
      !params::readFraction(*value, "y", focus.y, error) ||
      !params::readNumber(*value, "zoom", 1.0, 4.0, focus.zoom, error)) {
    return false;
  }
  out = focus;
  return true;
}

// A layer list, appended to `out`; a failure names the list's key.
bool readLayers(const Json& value, const std::string& key, std::vector<OverlayLayer>& out,
                std::string& error) {
  // 64 layers pass and 65 are refused. An empty array is valid and adds nothing.
  if (!value.is_array() || value.size() > kMaxLayers) {
    error = key + " must be an array of at most " + std::to_string(kMaxLayers) + " layers";
    return false;
  }
  // Puts the place in front of the reader's message and returns false, so callers can return its
  // result directly. With key "layers" and prefix ": framing ", the message "must be an object"
  // becomes "layers: framing must be an object".
  auto fail = [&](const std::string& prefix) {
    error = key + prefix + error;
    return false;
  };
  for (const Json& entry : value) {
    if (!entry.is_object()) {
      error = "each layer must be an object";
      return fail(": ");
    }
    // A fresh layer for each entry, so values from one entry can't carry over into the next.
    OverlayLayer layer;
    // Positions may be negative, but width and height start at 0.001, so a given size is never
    // zero or below.
    if (!params::readString(entry, "inputId", kMaxIdBytes, true, layer.inputId, error) ||
        !params::readNumber(entry, "x", -10.0, 10.0, layer.x, error) ||
        !params::readNumber(entry, "y", -10.0, 10.0, layer.y, error) ||
        !params::readNumber(entry, "width", 0.001, 10.0, layer.width, error) ||
        !params::readNumber(entry, "height", 0.001, 10.0, layer.height, error) ||
        !params::readFraction(entry, "opacity", layer.opacity, error) ||
        !params::readEnum(entry, "fit", {"contain", "cover", "stretch"}, layer.fit, error)) {
      return fail(": ");
    }
    if (!readFraming(entry, layer.framing, error)) return fail(": framing ");
    if (!readFocus(entry, layer.focus, error)) return fail(": focus ");
    CropFractions& crop = layer.crop;
    // Both readers write straight into the local layer, which is dropped on failure. They name
    // their own part in the message, so the result reads like "layers: border: must be an object".
    if (!params::readStyle(entry, layer.style, error) ||
        !params::readLayerCrop(entry, crop.left, crop.right, crop.top, crop.bottom, error)) {
      return fail(": ");
    }
    // Layers read before a bad entry stay in `out`. The callers answer with the error and don't
    // use the list then.
    out.push_back(std::move(layer));
  }
  return true;
}

// A layer list under `key`, read only when present and not null.
bool readOptionalLayers(const Json& params, const char* key,
                        std::optional<std::vector<OverlayLayer>>& out, std::string& error) {
  const Json* value = params::member(params, key);
  if (!value || value->is_null()) return true;
  // Created before reading, so that an empty array yields a present but empty list, while an
  // absent or null key leaves the optional unset. The two cases reach production as different
  // values.
  out.emplace();
  return readLayers(*value, key, *out, error);
}

}  // namespace

// Answers the state query and the black switch first, then reads what the Preview and Program
// commands share. A command that matches none of the three names tested here is handled as a
// Program change, so a new command needs its own branch before that.
void EngineRuntime::handleProduction(const std::string& id, const std::string& command,
                                     const Json& params) {
  if (command == "production.getState") {
    respondOk(id, production_->describe());
    return;
  }
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  if (command == "production.setBlack") {
    bool black = false;
    // Checked separately because the reader alone would let a request without the key through, and
    // the initial false would then switch black off unasked.
    if (!params::member(params, "black")) return bad("black is required");
    if (!params::readBool(params, "black", black, error)) return bad(error);
    production_->setBlack(black);
    respondOk(id, {{"black", black}});
    return;
  }

  std::optional<std::string> inputId;
  std::optional<std::vector<OverlayLayer>> layers;
  std::optional<std::vector<OverlayLayer>> portraitLayers;
  // Read for Preview and Program alike, so a malformed portrait list is refused for Preview too,
  // although only Program passes it on.
  if (!params::readNullableString(params, "inputId", kMaxIdBytes, inputId, error) ||
      !readOptionalLayers(params, "layers", layers, error) ||
      !readOptionalLayers(params, "portraitLayers", portraitLayers, error)) {
    return bad(error);
  }
  if (command == "production.setPreview") {
    production_->setPreview(inputId, std::move(layers));
  } else {
    // These stand when the request names no transition or duration: a cut of 0 ms.
    std::string transition = "cut";
    int32_t durationMs = 0;
    std::optional<double> atMs;
    if (!params::readEnum(params, "transition", {"cut", "fade", "merge", "slide", "zoom"},
                          transition, error) ||
        !params::readInt(params, "durationMs", 0, 10000, durationMs, error)) {
      return bad(error);
    }
    // Kept optional because 0 is within the allowed range and so can't stand for a time that was
    // not given.
    if (params::member(params, "atMs")) {
      double at = 0.0;
      if (!params::readNumber(params, "atMs", 0.0, 1e15, at, error)) return bad(error);
      atMs = at;
    }
    production_->setProgram(inputId, transition, durationMs, std::move(layers),
                            std::move(portraitLayers), atMs);
  }
  // Described after the change, so the answer reports the state production now holds and not the
  // requested values.
  const Json state = production_->describe();
  respondOk(id, {{"preview", state["preview"]},
                 {"program", state["program"]},
                 {"black", state["black"]},
                 {"fading", state["fading"]}});
}

void EngineRuntime::handleSetOverlays(const std::string& id, const std::string&,
                                      const Json& params) {
  std::array<std::vector<OverlayLayer>, 3> lists;
  // The order must match the arguments of setOverlays below, since the lists are passed on by
  // index.
  const std::array<const char*, 3> keys{"preview", "program", "portrait"};
  Json counts = Json::object();
  std::string error;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Json* value = params::member(params, keys[i]);
    // An absent key leaves its list empty, and that empty list is still passed on. Unlike
    // readOptionalLayers, there is no way here to say that a list was not given.
    if (value && !readLayers(*value, keys[i], lists[i], error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    // The answer holds one count for each key, for example 2 for "preview" and 0 for a key that
    // was left out.
    counts[keys[i]] = static_cast<uint64_t>(lists[i].size());
  }
  production_->setOverlays(std::move(lists[0]), std::move(lists[1]), std::move(lists[2]));
  respondOk(id, counts);
}

void EngineRuntime::handleConfigureProduction(const std::string& id, const std::string&,
                                              const Json& params) {
  // Starts from the current format, so keys left out keep their values: at 1920x1080 and 30 fps, a
  // request with only fps 60 gives 1920x1080 at 60.
  ProgramFormat format = production_->programFormat();
  std::string error;
  if (!params::readInt(params, "width", 320, 7680, format.width, error) ||
      !params::readInt(params, "height", 180, 4320, format.height, error) ||
      !params::readInt(params, "fps", 1, 120, format.fps, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Tested on the merged format, after the ranges, so an odd size such as 1921 is refused although
  // it lies within them.
  if (format.width % 2 != 0 || format.height % 2 != 0) {
    respondError(id, protocol::code::kBadRequest, "width and height must be even", false);
    return;
  }
  production_->configure(format);
  // Read back from production, so the answer shows the format in force after the call.
  respondOk(id, {{"format", production_->programFormat().toJson()}});
}

void EngineRuntime::handleSetPortrait(const std::string& id, const std::string&,
                                      const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  // A request that leaves "enabled" out turns portrait on and therefore has to bring a size.
  bool enabled = true;
  if (!params::readBool(params, "enabled", enabled, error)) return bad(error);
  // Switching off returns before the size is read, so width and height are neither needed nor
  // checked.
  if (!enabled) {
    production_->setPortrait(std::nullopt);
    respondOk(id, {{"portrait", nullptr}});
    return;
  }
  // Unlike the Program format, no current size fills the gaps. Without this test an absent key
  // would leave a 0 that the range check never sees.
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
  // Asked again after the change. The answer is null if production holds no portrait format at
  // this point.
  const std::optional<ProgramFormat> portrait = production_->portraitFormat();
  respondOk(id, {{"portrait", portrait ? portrait->toJson() : Json(nullptr)}});
}

}  // namespace tolvan

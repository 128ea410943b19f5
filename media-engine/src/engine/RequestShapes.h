// Request shapes that several handlers share, read with the parameter
// readers. Failures inside a nested object carry its key as a prefix
// ("mode: ", "border: ", "crop: ") so the client can tell where the bad
// value sits.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "capture/CameraModeRequest.h"
#include "core/Json.h"
#include "production/PictureStyle.h"

namespace tolvan::params {

// "mode": an optional capture mode. Absent or null leaves the optional as
// it was.
bool readModeRequest(const Json& params, std::optional<CameraModeRequest>& out,
                     std::string& error);

// "blend", "flipH", "flipV" and "border" of a layer or a look. An absent or
// null border keeps the caller's border.
bool readStyle(const Json& from, PictureStyle& style, std::string& error);

// "audioBus": "master" (also when absent) or a well-formed aux bus id.
// Whether that bus exists is for the caller to check.
bool readAudioBus(const Json& params, std::string& bus, std::string& error);

// An array of exactly three finite numbers within [min, max].
bool readVec3(const Json& from, std::string_view key, double min, double max,
              std::span<float, 3> out, std::string& error);

// "crop": the fractions cut away at each side of a layer, 0 to 0.95 each
// and at most 0.95 per axis. Absent or null keeps the caller's values.
bool readLayerCrop(const Json& from, double& left, double& right, double& top,
                   double& bottom, std::string& error);

}  // namespace tolvan::params

/*
 * Checks the composite parts of a request and turns them into typed values, building on the
 * readers for single values. A reader returns false with a message in `error` when its part is
 * malformed and true otherwise, which includes an optional part that is absent. Some destinations
 * are filled while the reading goes on, so after a false the caller must discard them.
 */
#include "engine/RequestShapes.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "audio/AudioMixer.h"
#include "engine/ParamReaders.h"

namespace tolvan::params {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with isHexDigit; anything else falls into the last
// case and gives a meaningless number.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Digits only, 1 to 6 of them, so the value always fits 32 bits.
bool readDigitGroup(std::string_view digits, int32_t& out) {
  if (digits.empty() || digits.size() > 6) return false;
  int32_t value = 0;
  for (const char c : digits) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// An empty name passes, which lets a mode leave its format out.
bool isFormatName(std::string_view format) {
  for (const char c : format) {
    if (!((c >= 'A' && c <= 'Z') || isDigit(c) || c == '_')) return false;
  }
  return true;
}

// Always returns false, so a failing reader can add the place and return in one statement.
bool withPrefix(std::string_view prefix, std::string& error) {
  error.insert(0, prefix);
  return false;
}

// A double within [min, max] for a float destination. Values beyond the
// float range (possible only with such bounds) saturate rather than
// overflow the conversion.
float toFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Compared as doubles before the cast, since converting a double outside the float range is
  // undefined.
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return std::numeric_limits<float>::lowest();
  return static_cast<float>(value);
}

}  // namespace

// The request is built in a local and moved to `out` at the very end, so a refused mode leaves
// `out` as it was.
bool readModeRequest(const Json& params, std::optional<CameraModeRequest>& out,
                     std::string& error) {
  const Json* mode = member(params, "mode");
  if (!mode || mode->is_null()) return true;
  if (!mode->is_object()) {
    error = "mode must be an object";
    return false;
  }

  CameraModeRequest request;
  std::string framerate;
  if (!readInt(*mode, "width", 16, 7680, request.width, error) ||
      !readInt(*mode, "height", 16, 4320, request.height, error) ||
      !readString(*mode, "framerate", 16, true, framerate, error) ||
      !readString(*mode, "format", 16, false, request.format, error) ||
      !readBool(*mode, "convert", request.convert, error)) {
    return withPrefix("mode: ", error);
  }
  // A given 0 already fails the minimum of 16, so a 0 here means that the key was absent.
  if (request.width == 0 || request.height == 0) {
    error = "mode.width and mode.height are required";
    return false;
  }

  const std::string_view rate = framerate;
  // Only the first slash is looked for. A second one, as in "60/1/1", lands in the denominator's
  // text and is refused there as a non-digit.
  const auto slash = rate.find('/');
  if (slash == std::string_view::npos ||
      !readDigitGroup(rate.substr(0, slash), request.rateNumerator) ||
      !readDigitGroup(rate.substr(slash + 1), request.rateDenominator)) {
    error = "mode.framerate must be a fraction such as \"60000/1001\"";
    return false;
  }
  // The digit groups accept "0", so both sides are tested here; this also rules out a zero
  // denominator for later users.
  if (request.rateNumerator == 0 || request.rateDenominator == 0 ||
      !isFormatName(request.format)) {
    error = "mode.framerate must be positive and mode.format a pixel format name";
    return false;
  }
  out = std::move(request);
  return true;
}

bool readStyle(const Json& from, PictureStyle& style, std::string& error) {
  if (!readEnum(from, "blend", kBlendModes, style.blend, error) ||
      !readBool(from, "flipH", style.flipH, error) ||
      !readBool(from, "flipV", style.flipV, error)) {
    return false;
  }

  // Without a border the style keeps the border values it came with, while blend and flips have
  // already been written.
  const Json* border = member(from, "border");
  if (!border || border->is_null()) return true;
  if (!border->is_object()) {
    error = "border: must be an object";
    return false;
  }
  int32_t width = 0;
  double opacity = 1.0;
  std::string color;
  if (!readInt(*border, "width", 0, 200, width, error) ||
      !readFraction(*border, "opacity", opacity, error) ||
      !readString(*border, "color", 7, true, color, error)) {
    return withPrefix("border: ", error);
  }
  // Guarantees that the first character exists and that the loop below sees exactly six digits.
  if (color.size() != 7 || color[0] != '#') {
    error = "border: color must be #rrggbb";
    return false;
  }
  uint32_t rgb = 0;
  for (std::size_t i = 1; i < color.size(); ++i) {
    if (!isHexDigit(color[i])) {
      error = "border: color must be #rrggbb";
      return false;
    }
    // Each digit moves the earlier ones up by four bits, so "#ff8000" ends as 0xff8000.
    rgb = (rgb << 4) | static_cast<uint32_t>(hexValue(color[i]));
  }
  // Opacity is within [0, 1], so the rounded alpha is within [0, 255].
  const auto alpha = static_cast<uint32_t>(std::lround(opacity * 255.0));
  style.borderWidth = width;
  // Alpha takes the top byte. Opacity 0.5 gives 127.5, rounded to 128 or 0x80, so with "#ff8000"
  // the result is 0x80ff8000.
  style.borderColor = (alpha << 24) | rgb;
  return true;
}

bool readAudioBus(const Json& params, std::string& bus, std::string& error) {
  if (!readString(params, "audioBus", 32, false, bus, error)) return false;
  // An empty bus, whether sent or left over from the caller, means the master bus.
  if (bus.empty()) bus = "master";
  if (bus == "master" || AudioMixer::validBusId(bus)) return true;
  error = "audioBus must be \"master\" or a bus id";
  return false;
}

bool readVec3(const Json& from, std::string_view key, double min, double max,
              std::span<float, 3> out, std::string& error) {
  const Json* value = member(from, key);
  // The caller's three values stay in place when the key is absent.
  if (!value) return true;
  if (!value->is_array() || value->size() != 3) {
    error = std::string(key) + " must be an array of 3 numbers";
    return false;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& element = (*value)[i];
    // get<double> would throw on a value that is not a number, so 0 stands in. The type is tested
    // again below because 0 may lie within the range.
    const double v = element.is_number() ? element.get<double>() : 0.0;
    if (!element.is_number() || !std::isfinite(v) || !(v >= min && v <= max)) {
      error = std::string(key) + " must hold numbers from " + formatBound(min) +
              " to " + formatBound(max);
      return false;
    }
    // Written one by one, so a bad third element leaves the first two already changed.
    out[i] = toFloat(v);
  }
  return true;
}

bool readLayerCrop(const Json& from, double& left, double& right, double& top,
                   double& bottom, std::string& error) {
  const Json* crop = member(from, "crop");
  if (!crop || crop->is_null()) return true;
  if (!crop->is_object()) {
    error = "crop: must be an object";
    return false;
  }
  if (!readNumber(*crop, "left", 0.0, 0.95, left, error) ||
      !readNumber(*crop, "right", 0.0, 0.95, right, error) ||
      !readNumber(*crop, "top", 0.0, 0.95, top, error) ||
      !readNumber(*crop, "bottom", 0.0, 0.95, bottom, error)) {
    return withPrefix("crop: ", error);
  }
  // Each side may reach 0.95 alone, but opposite sides are also limited together: left 0.6 with
  // right 0.4 would remove the whole width and is refused. A side that was not given counts with
  // the caller's value.
  if (left + right > 0.95 || top + bottom > 0.95) {
    error = "crop can't remove more than 95% of the width or height";
    return false;
  }
  return true;
}

}  // namespace tolvan::params

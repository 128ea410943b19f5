/*
 * Computes how a picture is cut, scaled and padded into an output size, and sets bitrate, key
 * frame spacing and rate control on GStreamer encoders. frameBoxes picks one scale for both axes
 * and lets fitAxis solve each axis alone. The two configure functions choose values by element
 * name and hand them to setNumber, setNick and setBool, which look the property up first and skip
 * it when it is absent, not writable or of another type. That is why the same call can be tried on
 * encoders with different properties.
 */
#include "output/RecorderEncoding.h"

#include <algorithm>
#include <cmath>

namespace tolvan::recorder_detail {
namespace {

struct AxisBoxes {
  int32_t cropStart, cropEnd, padStart, padEnd;
};

// Nearest even number, halves away from zero: 656.25 gives 656 and 3 gives 4.
double even(double value) { return 2 * std::round(value / 2); }

// One axis of the fit: `scaled` is the picture's size at scale `s`, `offset`
// places it (-1 start .. 1 end). Sizes are at least 2.
AxisBoxes fitAxis(int32_t src, int32_t out, double scaled, double s, double offset) {
  // Maps the offset to 0..2, so that x runs from 0 (start) over centred to out - scaled (end).
  // Offsets beyond the range, infinities included, land on the nearer end.
  const double f = offset < -1 ? 0 : std::min(offset, 1.0) + 1;
  const double x = f * (out - scaled) / 2;  // where the picture starts; negative: cut off
  // Example: 1080 source lines at scale 0.5625 in 1920 output lines. Scaled is 607.5 and x is
  // 656.25, so padStart is 656, end is 1264 and both bars are 656.
  const double padStart = std::min(even(std::max(x, 0.0)), static_cast<double>(out - 2));
  double end = even(std::min(static_cast<double>(out), scaled + x));
  // At least 2 output pixels stay for the picture, and rounding up never carries the end past the
  // output.
  end = end < padStart + 2 ? padStart + 2 : std::min(end, static_cast<double>(out));
  // The cuts are worked back from the rounded bar edges, so source and output boxes stay matched.
  // Example: 1920 columns filling 1080 at scale 1.7778 give x = -1166.67, hence 656.25 source
  // pixels, rounded to 656; the far side also loses 656.
  const double cropStart = std::clamp(even((padStart - x) / s), 0.0, static_cast<double>(src - 2));
  double cropEnd = src - even((end - x) / s);
  // Limited by what cropStart has already taken, so the two cuts together leave at least 2 source
  // pixels.
  cropEnd = cropEnd < 0 ? 0 : std::min(cropEnd, (src - 2) - cropStart);
  return {static_cast<int32_t>(cropStart), static_cast<int32_t>(cropEnd),
          static_cast<int32_t>(padStart), static_cast<int32_t>(out - end)};
}

// Construct-only properties are refused too, because GObject can't set them once the element
// exists. The result belongs to the element's class and must not be released.
GParamSpec* writable(GstElement* element, const char* property) {
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!pspec || !(pspec->flags & G_PARAM_WRITABLE) || (pspec->flags & G_PARAM_CONSTRUCT_ONLY)) {
    return nullptr;
  }
  return pspec;
}

// Only when the property is an enumeration with that nick: the same name may
// mean something else, or take other words, on another element.
void setNick(GstElement* element, const char* property, const char* nick) {
  GParamSpec* pspec = writable(element, property);
  if (!pspec || !G_IS_PARAM_SPEC_ENUM(pspec)) return;
  const GEnumValue* value = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(pspec)->enum_class, nick);
  if (value) g_object_set(element, property, value->value, nullptr);
}

void setBool(GstElement* element, const char* property, bool value) {
  GParamSpec* pspec = writable(element, property);
  if (pspec && G_IS_PARAM_SPEC_BOOLEAN(pspec)) {
    g_object_set(element, property, static_cast<gboolean>(value), nullptr);
  }
}

template <typename T>
T clampTo(double value, T min, T max) {
  // Compared in double so that the ends of 64-bit ranges never overflow.
  if (value <= static_cast<double>(min)) return min;
  // The maximum of uint64 becomes 2^64 as a double, one above the real limit. Comparing with >=
  // returns max there, so the cast below never sees a value out of range.
  if (value >= static_cast<double>(max)) return max;
  return static_cast<T>(value);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

FrameBoxes frameBoxes(int32_t srcW, int32_t srcH, int32_t outW, int32_t outH,
                      const std::string& fit, double zoom, double cropOffset, double positionY) {
  if (srcW < 2 || srcH < 2 || outW < 2 || outH < 2) return {};
  if (!std::isfinite(zoom)) zoom = 1;
  // Only NaN needs replacing here: fitAxis already brings infinite offsets to an end.
  if (std::isnan(cropOffset)) cropOffset = 0;
  if (std::isnan(positionY)) positionY = 0;
  const double sx = static_cast<double>(outW) / srcW;
  const double sy = static_cast<double>(outH) / srcH;
  // For 1920x1080 into 1080x1920 the ratios are 0.5625 and 1.778: the larger fills the output, the
  // smaller shows the whole picture.
  const double base = fit == "crop" ? std::max(sx, sy) : std::min(sx, sy);
  const double s = std::clamp(zoom, 1.0, 3.0) * base;
  const AxisBoxes h = fitAxis(srcW, outW, s * srcW, s, cropOffset);
  const AxisBoxes v = fitAxis(srcH, outH, s * srcH, s, positionY);
  return {h.cropStart, h.cropEnd, v.cropStart, v.cropEnd,
          h.padStart,  h.padEnd,  v.padStart,  v.padEnd};
}

bool hasProperty(GstElement* element, const char* property) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), property) != nullptr;
}

void configureVideoEncoder(GstElement* encoder, const std::string& name, int32_t kbps, double fps,
                           bool isStream, double keySeconds) {
  // openh264 counts in bit/s, the others in kbit/s.
  const double bitrate = startsWith(name, "openh264") ? kbps * 1000.0 : kbps;
  setNumber(encoder, "bitrate", bitrate);

  // Key frames so a stream can be joined and a file cut there.
  const double keyInterval = std::max(1.0, std::round(fps * keySeconds));
  // Encoders name this setting differently, so the first name found wins. The last branch gives
  // the limit in frames and also in nanoseconds: 30 fps and 2 s make 60 and 2e9.
  if (hasProperty(encoder, "gop-size")) {
    setNumber(encoder, "gop-size", keyInterval);
  } else if (hasProperty(encoder, "key-int-max")) {
    setNumber(encoder, "key-int-max", keyInterval);
  } else {
    setNumber(encoder, "max-keyframe-interval", keyInterval);
    setNumber(encoder, "max-keyframe-interval-duration", keySeconds * 1e9);
  }

  if (name == "x264enc" || name == "x265enc") setNick(encoder, "speed-preset", "veryfast");

  if (isStream) {
    if (name == "x264enc") {
      // A flags property: its text goes through GStreamer's value parsing.
      if (writable(encoder, "tune")) {
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
      }
      setNick(encoder, "pass", "cbr");
      setNumber(encoder, "vbv-buf-capacity", 1000);
    }
    // Both names are tried because encoders differ; setNick skips a name or nick that the element
    // lacks.
    setNick(encoder, "rc-mode", "cbr");
    setNick(encoder, "rate-control", "cbr");
    setNumber(encoder, "bframes", 0);
    setBool(encoder, "allow-frame-reordering", false);
    setBool(encoder, "realtime", true);
    setBool(encoder, "zerolatency", true);
    return;
  }

  // In the same unit as bitrate: 4000 kbit/s gives 6000, or 6000000 for openh264.
  const double maxBitrate = 1.5 * bitrate;
  if (startsWith(name, "nv")) {
    setNick(encoder, "rc-mode", "vbr");
    setNumber(encoder, "max-bitrate", maxBitrate);
    setNumber(encoder, "vbv-buffer-size", 2.0 * kbps);
  } else if (startsWith(name, "mf")) {
    setNick(encoder, "rc-mode", "pcvbr");
    setNumber(encoder, "max-bitrate", maxBitrate);
  } else {
    setNick(encoder, "rate-control", "vbr");
    setNick(encoder, "rc-mode", "vbr");
    setNumber(encoder, "max-bitrate", maxBitrate);
  }
}

void configureAudioEncoder(GstElement* encoder, const std::string& name, int32_t kbps) {
  if (!hasProperty(encoder, "bitrate")) return;
  double value = kbps * 1000.0;
  if (name == "mfaacenc") {
    double step = 96000;
    // Must run from high to low, as the first step not above the request wins: 140 kbit/s gives
    // 128000. Anything under 128000 falls to 96000, even when less was asked.
    for (const double allowed : {192000.0, 160000.0, 128000.0}) {
      if (value >= allowed) {
        step = allowed;
        break;
      }
    }
    value = step;
  }
  setNumber(encoder, "bitrate", value);
}

void setNumber(GstElement* element, const char* property, double value) {
  GParamSpec* pspec = writable(element, property);
  // NaN would pass both comparisons in clampTo and reach a cast to integer, which is undefined.
  if (!pspec || std::isnan(value)) return;
  GValue v = G_VALUE_INIT;
  // The value is built in the property's own type. Passing the double straight to g_object_set
  // would be misread, since that call takes its argument in the size and type the property
  // declares.
  if (G_IS_PARAM_SPEC_UINT(pspec)) {
    const auto* p = G_PARAM_SPEC_UINT(pspec);
    g_value_init(&v, G_TYPE_UINT);
    g_value_set_uint(&v, clampTo(value, p->minimum, p->maximum));
  } else if (G_IS_PARAM_SPEC_INT(pspec)) {
    const auto* p = G_PARAM_SPEC_INT(pspec);
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, clampTo(value, p->minimum, p->maximum));
  } else if (G_IS_PARAM_SPEC_UINT64(pspec)) {
    const auto* p = G_PARAM_SPEC_UINT64(pspec);
    g_value_init(&v, G_TYPE_UINT64);
    g_value_set_uint64(&v, clampTo(value, p->minimum, p->maximum));
  } else if (G_IS_PARAM_SPEC_INT64(pspec)) {
    const auto* p = G_PARAM_SPEC_INT64(pspec);
    g_value_init(&v, G_TYPE_INT64);
    g_value_set_int64(&v, clampTo(value, p->minimum, p->maximum));
  } else if (G_IS_PARAM_SPEC_FLOAT(pspec)) {
    const auto* p = G_PARAM_SPEC_FLOAT(pspec);
    g_value_init(&v, G_TYPE_FLOAT);
    g_value_set_float(&v, clampTo(value, p->minimum, p->maximum));
  } else if (G_IS_PARAM_SPEC_DOUBLE(pspec)) {
    const auto* p = G_PARAM_SPEC_DOUBLE(pspec);
    g_value_init(&v, G_TYPE_DOUBLE);
    g_value_set_double(&v, clampTo(value, p->minimum, p->maximum));
  } else {
    return;
  }
  g_object_set_property(G_OBJECT(element), property, &v);
  g_value_unset(&v);
}

}  // namespace tolvan::recorder_detail

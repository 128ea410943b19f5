/*
 * Turns the encoder catalogue into an ordered list of attempts. planVideoEncoding drops the
 * encoders that eligible rejects, asks gpuDirectFits whether composed frames can go in without a
 * download, and lets addPlans append one or two entries per memory path, with the profile that
 * h264Profile picks and templateCarries confirms. The order is also the recorder's fallback order,
 * so moving a push_back changes what is tried first. The remaining functions map names to
 * GStreamer elements or describe raw output.
 */
#include "output/VideoEncodePlan.h"

#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "gst/GStreamerRuntime.h"

namespace tolvan {
namespace {

bool accepts(const EncoderInfo& encoder, const std::string& memory) {
  return std::find(encoder.inputMemory.begin(), encoder.inputMemory.end(), memory) !=
         encoder.inputMemory.end();
}

bool inRange(const std::optional<IntRange>& range, int32_t value) {
  // An encoder that reports no range is taken as unlimited; both ends of a reported range are
  // allowed.
  return !range || (value >= range->min && value <= range->max);
}

bool eligible(const EncoderInfo& encoder, const RecordingSpec& spec, int32_t width,
              int32_t height) {
  if (encoder.codec != spec.videoCodec) return false;
  // An encoder whose probe hasn't passed yet is left out too, which is why attemptStart answers
  // BUSY to an empty list while probing runs.
  if (encoder.probeStatus != ProbeStatus::PASSED) return false;
  if (!inRange(encoder.width, width) || !inRange(encoder.height, height)) return false;
  if (spec.encoder == "gpu" && !encoder.hardware) return false;
  if (spec.encoder == "cpu" && encoder.hardware) return false;
  return true;
}

// GPU-direct skips download, crop, scaling and bars, so it needs a picture
// that the backend's own scaler can take as is to the output size.
bool gpuDirectFits(const EncoderInfo& encoder, const RecordingSpec& spec,
                   const CompositionBackend* backend, int32_t width, int32_t height) {
  if (spec.fit != "fit" || spec.zoom > 1.0001) return false;
  // With the source size unknown (0), the shapes aren't compared and the backend alone decides.
  if (spec.sourceWidth > 0 && spec.sourceHeight > 0) {
    const double sourceShape = static_cast<double>(spec.sourceWidth) / spec.sourceHeight;
    const double outputShape = static_cast<double>(width) / height;
    // 1920x1080 to 1280x720 is 1.778 on both sides and fits; a 1080x1920 source gives 0.563 and
    // doesn't. The negated comparison also refuses NaN, which a 0x0 output would produce.
    if (!(std::abs(sourceShape - outputShape) < 0.01)) return false;
  }
  // Null has to be ruled out before the memory name becomes a std::string in the call below.
  if (!backend || !backend->memory || !backend->gpuFit || !backend->scaler) return false;
  return accepts(encoder, backend->memory);
}

// Whether a static source template of the encoder's factory can carry the
// profile; a factory gone from the registry carries none.
bool templateCarries(const std::string& element, const std::string& profile) {
  if (!gst_is_initialized()) return false;
  GstElementFactory* factory = gst_element_factory_find(element.c_str());
  if (!factory) return false;
  GstCaps* wanted =
      gst_caps_new_simple("video/x-h264", "profile", G_TYPE_STRING, profile.c_str(), nullptr);
  bool carries = false;
  // The template list belongs to the factory, so the factory is released only after the loop. A
  // template that names no profile intersects with the wanted caps and so counts as carrying it.
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory);
       item && !carries; item = item->next) {
    auto* templ = static_cast<GstStaticPadTemplate*>(item->data);
    if (templ->direction != GST_PAD_SRC) continue;
    GstCaps* caps = gst_static_pad_template_get_caps(templ);
    carries = gst_caps_can_intersect(caps, wanted);
    gst_caps_unref(caps);
  }
  gst_caps_unref(wanted);
  gst_object_unref(factory);
  return carries;
}

std::string h264Profile(const EncoderInfo& encoder, const RecordingSpec& spec) {
  std::string profile = "high";
  if (spec.isStream()) {
    // Players of live streams cope with what software encoders make by
    // default; hardware ones may be told otherwise for picky services.
    if (!encoder.hardware) return {};
    const char* forced = std::getenv(kStreamProfileVariable);
    if (forced && *forced) profile = forced;
    if (profile == "default") return {};
  }
  // A profile the templates can't carry, forced or not, ends as none asked, so the caps filter
  // never demands it.
  return templateCarries(encoder.element, profile) ? profile : std::string();
}

void addPlans(std::vector<VideoEncodePlan>& plans, const EncoderInfo& encoder,
              const RecordingSpec& spec, bool gpuDirect) {
  if (spec.videoCodec == "h264") {
    std::string profile = h264Profile(encoder, spec);
    // An empty profile adds nothing here; the entry below already is the plan without one.
    if (!profile.empty()) plans.push_back({encoder, gpuDirect, std::move(profile)});
  }
  plans.push_back({encoder, gpuDirect, {}});
}

}  // namespace

Json VideoEncodePlan::toJson() const {
  return Json{{"element", encoderInfo.element},
              {"api", encoderInfo.api},
              {"hardware", encoderInfo.hardware},
              {"gpuDirect", gpuDirect},
              {"profile", profile.empty() ? Json(nullptr) : Json(profile)}};
}

std::vector<VideoEncodePlan> planVideoEncoding(const std::vector<EncoderInfo>& encoders,
                                               const RecordingSpec& spec,
                                               const CompositionBackend* backend, int32_t width,
                                               int32_t height) {
  std::vector<VideoEncodePlan> plans;
  for (const auto& encoder : encoders) {
    if (!eligible(encoder, spec, width, height)) continue;
    if (gpuDirectFits(encoder, spec, backend, width, height)) addPlans(plans, encoder, spec, true);
    // An encoder without "system" input still gets these plans when it has an upload element. An
    // H.264 encoder that fits both paths and has a profile yields four plans, an H.265 one at most
    // two.
    if (accepts(encoder, "system") || encoder.probeUploadElement) {
      addPlans(plans, encoder, spec, false);
    }
  }
  return plans;
}

// attemptStart uses this plan as it is for "raw" and skips planVideoEncoding, so no catalogue
// entry is needed.
VideoEncodePlan externalEncoderPlan() {
  VideoEncodePlan plan;
  EncoderInfo& info = plan.encoderInfo;
  info.element = "external";
  info.longName = "Raw video for an encoder outside the engine";
  info.codec = "raw";
  info.api = "external";
  info.inputFormats = {"I420"};
  info.inputMemory = {"system"};
  info.probeStatus = ProbeStatus::PASSED;
  return plan;
}

const char* aacEncoderElement(const GStreamerRuntime& runtime) {
  // The result is a string literal, so callers may keep the pointer. start asks once to refuse
  // early; attemptStart asks again for the name to build with.
  for (const char* element : {"fdkaacenc", "avenc_aac", "mfaacenc", "voaacenc", "faac"}) {
    if (runtime.hasElement(element)) return element;
  }
  return nullptr;
}

const char* muxerElement(const std::string& container) {
  static constexpr std::pair<const char*, const char*> kMuxers[] = {
      {"mp4", "mp4mux"}, {"mov", "qtmux"},   {"mkv", "matroskamux"},
      {"avi", "avimux"}, {"flv", "flvmux"},
  };
  for (const auto& [name, muxer] : kMuxers) {
    if (container == name) return muxer;
  }
  return nullptr;
}

}  // namespace tolvan

#include "production/PadStyle.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "production/ProductionEngine.h"

namespace tolvan {
namespace pad_style {
namespace {

// One blend drawn by the GL mixer's fixed blend stage, on colour only (its
// alpha keeps the mixer's defaults). The source colour reaches it weighed
// by nothing and its alpha by the pad's alpha.
struct GlBlend {
  std::string_view name;
  const char* equation;
  const char* source;
  const char* destination;
  bool fullStrength;
};

constexpr std::array<GlBlend, 5> kGlBlends{{
    // dst + a * (src - dst)
    {"normal", "add", "src-alpha", "one-minus-src-alpha", false},
    // dst + a * src
    {"add", "add", "src-alpha", "one", false},
    // dst - a * src
    {"subtract", "reverse-subtract", "src-alpha", "one", false},
    // src + dst - src * dst; no factor carries the opacity as well
    {"screen", "add", "one-minus-dst-color", "one", true},
    // src * dst where the picture is opaque, dst where it is clear
    {"multiply", "add", "dst-color", "one-minus-src-alpha", true},
}};

const GlBlend& glBlend(std::string_view name) {
  for (const GlBlend& blend : kGlBlends) {
    if (blend.name == name) return blend;
  }
  return kGlBlends[0];
}

bool has(GstPad* pad, const char* property) {
  return pad && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), property) != nullptr;
}

// The GL mixer's pads carry their blend functions.
bool glBlendPad(GstPad* pad) { return has(pad, "blend-function-src-rgb"); }

}  // namespace

bool mixerPadsHave(GstElement* mixer, const char* property) {
  if (!mixer) return false;
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(mixer), "sink_%u");
  if (!templ) return false;
  const GType type = GST_PAD_TEMPLATE_GTYPE(templ);
  if (type == G_TYPE_NONE || type == 0) return false;
  auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
  const bool found = g_object_class_find_property(klass, property) != nullptr;
  g_type_class_unref(klass);
  return found;
}

const char* direction(const PictureStyle& style) {
  return style.flipH && style.flipV ? "180"
         : style.flipH              ? "horiz"
         : style.flipV              ? "vert"
                                    : "identity";
}

void writeBlend(GstPad* pad, const std::string& blend) {
  const std::string name = blend.empty() ? "normal" : blend;
  if (has(pad, "blend-mode")) {
    gst_util_set_object_arg(G_OBJECT(pad), "blend-mode", name.c_str());
  } else if (glBlendPad(pad)) {
    const GlBlend& drawn = glBlend(name);
    gst_util_set_object_arg(G_OBJECT(pad), "blend-equation-rgb", drawn.equation);
    gst_util_set_object_arg(G_OBJECT(pad), "blend-function-src-rgb", drawn.source);
    gst_util_set_object_arg(G_OBJECT(pad), "blend-function-dst-rgb", drawn.destination);
  }
}

bool atFullStrength(GstPad* pad, const std::string& blend) {
  return !has(pad, "blend-mode") && glBlendPad(pad) && glBlend(blend).fullStrength;
}

double padAlpha(GstPad* pad, const std::string& blend, double alpha) {
  if (alpha > 0.0 && atFullStrength(pad, blend)) return 1.0;
  return alpha;
}

bool copied(const std::string& blend, double alpha, bool opaque) {
  return opaque && alpha >= 1.0 && (blend.empty() || blend == "normal");
}

void writeCopied(GstPad* pad, bool copy) {
  if (has(pad, "operator")) gst_util_set_object_arg(G_OBJECT(pad), "operator", copy ? "source" : "over");
}

}  // namespace pad_style

void ProductionEngine::setPadStyle(GstPad* pad, const PictureStyle& style) {
  pad_style::writeBlend(pad, style.blend);
  GObjectClass* type = G_OBJECT_GET_CLASS(pad);
  if (g_object_class_find_property(type, "border-width")) {
    g_object_set(pad, "border-width", std::max(style.borderWidth, 0), "border-color",
                 static_cast<guint>(style.borderColor), nullptr);
  }
  if (g_object_class_find_property(type, "video-direction")) {
    gst_util_set_object_arg(G_OBJECT(pad), "video-direction", pad_style::direction(style));
  }
}

}  // namespace tolvan

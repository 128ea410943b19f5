/*
 * Builds four strips from one live solid-colour source and steers them through their mixer pads.
 * add() chains the source, its caps and, where the backend names one, an upload element into a
 * tee, then gives each strip a queue and a pad. draw() later moves, recolours and fades the
 * strips, writing only values that differ from the last ones it wrote. Both count on the source
 * being the first element and on the pad order top, bottom, left, right. The destructor only drops
 * the pad references; it removes no element and releases no pad from the mixer.
 */
#include "production/PictureBorder.h"

#include <algorithm>
#include <cmath>

#include "production/ProductionEngine.h"
#include "production/ProductionInternal.h"

namespace tolvan {
namespace {

// The source's frames are scaled to each strip; a solid colour needs none
// bigger.
constexpr int32_t kSourceSize = 16;
constexpr double kAlphaTolerance = 0.000001;
constexpr uint32_t kOpaque = 0xff000000u;

// In the order of pads_ and of the rectangles in draw().
const char* const kStripNames[4] = {"top", "bottom", "left", "right"};

}  // namespace

std::unique_ptr<PictureBorder> PictureBorder::add(ManagedPipeline& pipeline, GstElement* mixer,
                                                  const CompositionBackend& backend,
                                                  const std::string& prefix, int32_t fps,
                                                  bool sync, PipelineError& error) {
  std::unique_ptr<PictureBorder> border(new PictureBorder);
  const std::string name = prefix + "border-";
  // Undoes a partial build. A pad is released from the mixer before our reference goes, and set to
  // null so that the destructor doesn't drop it a second time. `error` has to be filled before
  // this is called.
  auto fail = [&] {
    for (GstPad*& pad : border->pads_) {
      if (pad && mixer) gst_element_release_request_pad(mixer, pad);
      if (pad) gst_object_unref(pad);
      pad = nullptr;
    }
    production_detail::removeElements(pipeline.pipeline, border->elements_);
    return nullptr;
  };
  // Records each element as soon as it exists, so that fail() can remove it whichever later step
  // goes wrong.
  auto make = [&](const char* factory, const std::string& suffix) -> GstElement* {
    GstElement* element = pipeline.add(factory, (name + suffix).c_str(), error);
    if (element) border->elements_.push_back(element);
    return element;
  };

  GstElement* source = make("videotestsrc", "src");
  if (!source) return fail();
  gst_util_set_object_arg(G_OBJECT(source), "pattern", "solid-color");
  // Opaque black matches the initial rgb_ of 0, so a black border needs no colour write in draw().
  g_object_set(source, "is-live", TRUE, "foreground-color", kOpaque, nullptr);
  GstElement* caps = make("capsfilter", "caps");
  if (!caps) return fail();
  // At least 1 fps, because a framerate of 0/1 means a variable rate in caps.
  GstCaps* frames = gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, backend.upload ? "RGBA" : backend.format, "width",
      G_TYPE_INT, kSourceSize, "height", G_TYPE_INT, kSourceSize, "framerate", GST_TYPE_FRACTION,
      std::max(fps, 1), 1, nullptr);
  g_object_set(caps, "caps", frames, nullptr);
  gst_caps_unref(frames);
  if (!pipeline.link(source, caps, error)) return fail();
  GstElement* last = caps;
  if (backend.upload) {
    GstElement* upload = make(backend.upload, "upload");
    if (!upload || !pipeline.link(last, upload, error)) return fail();
    last = upload;
  }
  GstElement* tee = make("tee", "tee");
  if (!tee || !pipeline.link(last, tee, error)) return fail();

  for (size_t i = 0; i < border->pads_.size(); ++i) {
    // A queue on each tee branch keeps one strip waiting at the mixer from holding up the others.
    GstElement* queue = make("queue", kStripNames[i]);
    if (!queue) return fail();
    ProductionEngine::configureLeakyQueue(queue);
    GstPad* pad = mixer ? gst_element_request_pad_simple(mixer, "sink_%u") : nullptr;
    if (!pad) {
      error = PipelineError{"LINK_FAILED", "The compositor gave no pad for a border",
                            name + kStripNames[i], "", "", false};
      return fail();
    }
    border->pads_[i] = pad;  // the request gave us a reference
    // Hidden before it is linked, so no frame shows at a default position. Both values match the
    // initial alpha_ and zorder_.
    g_object_set(pad, "alpha", 0.0, "zorder", 0u, nullptr);
    if (!pipeline.linkToPad(queue, pad, error) || !pipeline.link(tee, queue, error)) return fail();
  }

  if (sync) {
    // Downstream first: nothing receives data before what follows it runs.
    for (auto it = border->elements_.rbegin(); it != border->elements_.rend(); ++it) {
      if (!gst_element_sync_state_with_parent(*it)) {
        error = PipelineError{"STATE_CHANGE_FAILED", "Could not start a picture's border",
                              GST_OBJECT_NAME(*it), "", "", true};
        return fail();
      }
    }
  }
  return border;
}

PictureBorder::~PictureBorder() {
  for (GstPad* pad : pads_) {
    if (pad) gst_object_unref(pad);
  }
}

void PictureBorder::draw(const std::array<int32_t, 4>& box, int32_t width, uint32_t color,
                         uint32_t zorder, double alpha) {
  const double opacity = static_cast<double>(color >> 24) / 255.0;
  // Colour 0x80ff0000 on a picture of alpha 0.5 gives 128/255 * 0.5, about 0.25.
  const double stripAlpha =
      width >= 1 ? std::clamp(alpha, 0.0, 1.0) * opacity : 0.0;
  // Hidden strips keep their old colour, place and z-order; these are brought up to date before
  // the alpha is raised below.
  if (stripAlpha > 0.0) {
    const uint32_t rgb = color & 0x00ffffffu;
    if (rgb != rgb_) {
      // Always opaque here: the colour's own alpha is already in stripAlpha and would otherwise
      // count twice.
      g_object_set(elements_.front(), "foreground-color", kOpaque | rgb, nullptr);
      rgb_ = rgb;
    }
    const auto [x, y, w, h] = box;
    // Top and bottom take the corners, so translucent strips don't overlap and look denser there.
    // Box 100,50 of 320x180 with width 4 gives top 96,46 328x4, bottom 96,230 328x4, left 96,50
    // 4x180 and right 420,50 4x180.
    const std::array<std::array<int32_t, 4>, 4> rects{{
        {x - width, y - width, w + 2 * width, width},  // top
        {x - width, y + h, w + 2 * width, width},      // bottom
        {x - width, y, width, h},                      // left
        {x + w, y, width, h},                          // right
    }};
    for (size_t i = 0; i < pads_.size(); ++i) {
      if (rects[i] == rects_[i]) continue;
      g_object_set(pads_[i], "xpos", rects[i][0], "ypos", rects[i][1], "width", rects[i][2],
                   "height", rects[i][3], nullptr);
      rects_[i] = rects[i];
    }
    if (zorder != zorder_) {
      for (GstPad* pad : pads_) g_object_set(pad, "zorder", zorder, nullptr);
      zorder_ = zorder;
    }
  }
  if (std::abs(stripAlpha - alpha_) > kAlphaTolerance) {
    for (GstPad* pad : pads_) g_object_set(pad, "alpha", stripAlpha, nullptr);
    alpha_ = stripAlpha;
  }
}

}  // namespace tolvan

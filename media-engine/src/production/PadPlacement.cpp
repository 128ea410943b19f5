#include "production/PadPlacement.h"

#include <gst/base/gstaggregator.h>
#include <gst/video/gstvideoaggregator.h>

#include <algorithm>
#include <cmath>

namespace tolvan {
namespace {

constexpr double kAlphaTolerance = 0.000001;

GQuark placementQuark() {
  static const GQuark quark = g_quark_from_static_string("tolvan-pad-placement");
  return quark;
}

PadPlacement* placementOf(GstPad* pad) {
  auto* held = static_cast<std::shared_ptr<PadPlacement>*>(
      g_object_get_qdata(G_OBJECT(pad), placementQuark()));
  return held ? held->get() : nullptr;
}

gboolean choosePad(GstElement*, GstPad* pad, gpointer) {
  if (PadPlacement* placement = placementOf(pad)) {
    auto* frames = GST_VIDEO_AGGREGATOR_PAD(pad);
    const bool has = gst_video_aggregator_pad_has_current_buffer(frames);
    placement->choose(has ? GST_VIDEO_INFO_WIDTH(&frames->info) : 0,
                      has ? GST_VIDEO_INFO_HEIGHT(&frames->info) : 0);
  }
  return TRUE;
}

gboolean drawPad(GstElement*, GstPad* pad, gpointer) {
  if (PadPlacement* placement = placementOf(pad)) placement->draw(pad);
  return TRUE;
}

// Between choosing each pad's frame and drawing the picture: the pads'
// frames are their current buffers, and their info describes them. Every
// pad's frame is looked at before any is placed, so that a box handed over
// between two pads is drawn by exactly one of them.
void onSamplesSelected(GstElement* compositor, GstSegment*, guint64, guint64, guint64,
                       GstStructure*, gpointer) {
  gst_element_foreach_sink_pad(compositor, choosePad, nullptr);
  gst_element_foreach_sink_pad(compositor, drawPad, nullptr);
}

}  // namespace

bool PadPlacement::watch(GstElement* compositor) {
  if (!GST_IS_VIDEO_AGGREGATOR(compositor) ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(compositor), "emit-signals")) {
    return false;
  }
  g_object_set(compositor, "emit-signals", TRUE, nullptr);
  g_signal_connect(compositor, "samples-selected", G_CALLBACK(onSamplesSelected), nullptr);
  return true;
}

void PadPlacement::attach(GstPad* pad, const std::shared_ptr<PadPlacement>& placement,
                          bool immediate) {
  placement->immediate_ = immediate;
  if (immediate) return;
  g_object_set_qdata_full(G_OBJECT(pad), placementQuark(),
                          new std::shared_ptr<PadPlacement>(placement), [](gpointer data) {
                            delete static_cast<std::shared_ptr<PadPlacement>*>(data);
                          });
}

bool PadPlacement::Layout::has(Size size) const {
  return std::find(sizes.begin(), sizes.begin() + count, size) != sizes.begin() + count;
}

void PadPlacement::place(GstPad* pad, const PadBox& box, std::span<const Size> fitting) {
  if (immediate_) {
    // Nothing tells the pad's frames: the box is written as it is.
    write(pad, box);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const Size waited = fitting.empty() ? Size{0, 0} : fitting.front();
  const bool changed = waited != current_.waitedFor();
  if (changed) {
    // Frames made for the layout so far are still on their way.
    if (current_.count && current_.rect[2] >= 1) {
      const size_t kept = std::min(earlierCount_ + 1, kEarlier);
      std::move_backward(earlier_.begin(), earlier_.begin() + kept - 1, earlier_.begin() + kept);
      earlier_[0] = current_;
      earlierCount_ = kept;
    }
  }
  successor_.reset();
  current_.count = std::min(fitting.size(), kSizes);
  std::copy_n(fitting.begin(), current_.count, current_.sizes.begin());
  current_.rect = box.rect;
  alpha_ = box.alpha;
  // Frames keep coming: one like the last fits as well.
  if (changed || !drewFitting_.load()) {
    drewFitting_ = lastFrame_.first >= 1 && (!current_.count || current_.has(lastFrame_));
  }
}

bool PadPlacement::drewFitting(std::span<const Size> fitting) const {
  if (immediate_) return true;
  const Size waited = fitting.empty() ? Size{0, 0} : fitting.front();
  std::lock_guard<std::mutex> lock(mutex_);
  if (waited == current_.waitedFor()) return drewFitting_.load();
  // Not placed yet: frames keep coming, so one like the last will fit.
  return lastFrame_.first >= 1 &&
         (fitting.empty() || std::find(fitting.begin(), fitting.end(), lastFrame_) != fitting.end());
}

void PadPlacement::handOver(const std::shared_ptr<PadPlacement>& successor) {
  if (immediate_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  successor_ = successor;
}

void PadPlacement::choose(int32_t width, int32_t height) {
  chosen_ = {width, height};
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  // The main loop is placing: this picture keeps the pad as it was.
  if (!lock.owns_lock()) return;
  if (width >= 1) lastFrame_ = chosen_;
  shows_ = width >= 1 && (!current_.count || current_.has(chosen_)) && alpha_ > 0.0;
}

void PadPlacement::draw(GstPad* pad) {
  PadBox box;
  bool first = false;
  {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    box = {current_.rect, alpha_};
    // Placed again since `choose`, perhaps: judged by the box as it is now.
    const bool fits = chosen_.first >= 1 && (!current_.count || current_.has(chosen_));
    if (fits || chosen_.first < 1) {
      first = fits && !drewFitting_.exchange(true);
    } else {
      const auto from = std::find_if(earlier_.begin(), earlier_.begin() + earlierCount_,
                                     [&](const Layout& layout) { return layout.has(chosen_); });
      // A frame that fits no layout is not shown.
      if (from == earlier_.begin() + earlierCount_) {
        box.alpha = 0.0;
      } else {
        box.rect = from->rect;
      }
    }
    // The successor's choice for this picture was made before any draw.
    if (successor_ && successor_->shows_) box.alpha = 0.0;
  }
  write(pad, box);
  if (first && onFitting) onFitting();
}

void PadPlacement::write(GstPad* pad, const PadBox& box) {
  if (box.rect != written_.rect && box.rect[2] >= 1 && box.rect[3] >= 1) {
    g_object_set(pad, "xpos", box.rect[0], "ypos", box.rect[1], "width", box.rect[2], "height",
                 box.rect[3], nullptr);
    written_.rect = box.rect;
  }
  if (std::abs(box.alpha - written_.alpha) > kAlphaTolerance) {
    g_object_set(pad, "alpha", box.alpha, nullptr);
    written_.alpha = box.alpha;
  }
}

}  // namespace tolvan

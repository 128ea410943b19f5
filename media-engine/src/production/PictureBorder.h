// A border around a picture, for compositors whose pads draw none: four
// strips of one colour around the picture's box, on pads of the same
// compositor at the picture's z-order, fed by a tiny solid-colour source.
// The strips never overlap the box, so the picture inside stays untouched
// and a faded picture shows no colour through it; the colour's alpha and
// the picture's own alpha make the strips' alpha.
//
// What one border adds on "cpu", as a launch line:
//   gst-launch-1.0 videotestsrc is-live=true pattern=solid-color
//     foreground-color=0xffff0000 ! video/x-raw,format=AYUV,width=16,height=16,
//     framerate=30/1 ! tee name=t  t. ! queue ! compositor.sink_5  (and three
//     more queues, one per strip)
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "gst/ManagedPipeline.h"
#include "gst/PipelineError.h"

namespace tolvan {

class PictureBorder {
 public:
  // Adds the source and the four strips to `pipeline`, feeding `mixer`, with
  // element names beginning `prefix` + "border-". `sync` brings them to the
  // running pipeline's state. Null with `error` filled, and nothing left
  // behind, when that fails.
  static std::unique_ptr<PictureBorder> add(ManagedPipeline& pipeline, GstElement* mixer,
                                            const CompositionBackend& backend,
                                            const std::string& prefix, int32_t fps, bool sync,
                                            PipelineError& error);
  ~PictureBorder();
  PictureBorder(const PictureBorder&) = delete;
  PictureBorder& operator=(const PictureBorder&) = delete;

  // `width` pixels of the ARGB `color` around `box` (x, y, width, height) at
  // `zorder`; `alpha` is the picture's own. Width or alpha 0 hides it. Writes
  // only what changed.
  void draw(const std::array<int32_t, 4>& box, int32_t width, uint32_t color, uint32_t zorder,
            double alpha);

  // What it added, for taking it out again: the elements, and the strips'
  // pads on the mixer (this object holds a reference to each).
  const std::vector<GstElement*>& elements() const { return elements_; }
  const std::array<GstPad*, 4>& pads() const { return pads_; }

 private:
  PictureBorder() = default;

  std::vector<GstElement*> elements_;  // source first
  std::array<GstPad*, 4> pads_{};     // top, bottom, left, right
  std::array<std::array<int32_t, 4>, 4> rects_{};
  double alpha_ = 0.0;
  uint32_t zorder_ = 0;
  uint32_t rgb_ = 0;
};

}  // namespace tolvan

// The head of a shared graphic: the appsrc "src" (as the mirror's) fed by a
// SharedFrameReader from the frames file the app writes, or, where the
// platform takes graphics on the graphics card, by a GpuFrameSource. A
// shared-graphic head as it runs, with a test picture standing in for the
// app's BGRA frames:
//
//   gst-launch-1.0 videotestsrc is-live=true pattern=ball ! video/x-raw,format=BGRA,width=1920,height=1080,framerate=0/1 ! queue leaky=downstream max-size-buffers=2 ! videoconvert ! fakesink
#include <memory>

#include "input/InputPipeline.h"
#include "input/SharedFrameReader.h"

namespace tolvan {

bool InputPipeline::buildSharedHead(GstElement*& tail, PipelineError& error) {
  GstElement* src = buildAppSource(error);
  if (!src) return false;
  tail = src;
  if (source.shared.gpuSource) {
    if (gpuElement) gst_object_unref(gpuElement);
    gpuElement = GST_ELEMENT(gst_object_ref(src));
    // Without crop, look or rotation the frames stay on the graphics card
    // and the processing chain is left out.
    cpuStages = cpuStagesWanted();
    if (cpuStages && !append(tail, "d3d12download", "download", error)) return false;
    decoder = "graphics-gpu";
    return true;
  }
  sharedReader = std::make_unique<SharedFrameReader>(source.shared.path, src);
  decoder = "graphics";
  return true;
}

}  // namespace tolvan

// The heads fed by the engine itself through an appsrc "src": a mirror
// ("virtual input") repeats the source frames of another input, pushed by
// its MirrorFeed from that input's source tap. The appsrc stamps each frame
// on arrival, never blocks the pusher and drops the oldest frame when the
// chain falls behind. A mirror head as it runs, with a test signal standing
// in for the frames another input delivers:
//
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! queue leaky=downstream max-size-buffers=2 ! videoconvert ! fakesink
#include <memory>

#include "input/InputPipeline.h"
#include "input/MirrorFeed.h"

namespace tolvan {

GstElement* InputPipeline::buildAppSource(PipelineError& error) {
  GstElement* src = pipeline->add("appsrc", "src", error);
  if (!src) return nullptr;
  gst_util_set_object_arg(G_OBJECT(src), "format", "time");
  g_object_set(src, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE, nullptr);
  // Older appsrc builds have no leaky queue; there it keeps its default.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type")) {
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    g_object_set(src, "max-buffers", guint64{2}, nullptr);
  }
  return src;
}

bool InputPipeline::buildMirrorHead(GstElement*& tail, PipelineError& error) {
  GstElement* src = buildAppSource(error);
  if (!src) return false;
  // A new feed for every build; `start` subscribes it to the mirrored
  // input's source tap and every stop releases it.
  mirrorFeed = std::make_shared<MirrorFeed>(src);
  decoder = "virtual";
  tail = src;
  return true;
}

}  // namespace tolvan

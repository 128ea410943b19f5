// A still composed on the CPU crosses the chain once per change, not ten
// times a second: its frozen picture ("freeze", in the head) still arrives
// ten times a second, but only the first frames after a new picture or a
// change of the chain's settings go on into the crop; the picture that
// leaves the chain is held again ("hold") and repeated at the still's rate
// to the hand-off. Scaling a 48-megapixel picture to its box ten times a
// second cost a core. Both freezes run live, paced by the clock, since
// nothing between them holds the first one back. For a still on "cpu":
//
//   gst-launch-1.0 filesrc location=photo.jpg ! jpegdec ! imagefreeze is-live=true ! video/x-raw,framerate=10/1 ! videocrop ! videoscale ! video/x-raw,width=1440,height=1080 ! imagefreeze is-live=true allow-replace=true ! video/x-raw,framerate=10/1 ! fakesink
#include <string>

#include "input/ChainChanges.h"
#include "input/InputPipeline.h"

namespace tolvan {
namespace {

constexpr int kStillRate = 10;
// Frames let through after each change: a turn's first frame is dropped
// while the transparent box is linked in.
constexpr int kPassesPerChange = 3;

struct StillGate {
  std::shared_ptr<ChainChanges> changes;
  std::shared_ptr<std::atomic<uint64_t>> asked;
  // The streaming thread's own.
  const GstMemory* picture = nullptr;  // compared, never used
  uint64_t changesSeen = 0;
  int passes = 0;
};

// The crop's sink pad's last probe: the chain made its changes and the
// source tap took the frame in the probes before it.
GstPadProbeReturn onStillFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  StillGate& gate = *static_cast<StillGate*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const GstMemory* picture = gst_buffer_n_memory(buffer) > 0 ? gst_buffer_peek_memory(buffer, 0)
                                                             : nullptr;
  const uint64_t changes = gate.changes->made() + gate.asked->load();
  if (picture != gate.picture || changes != gate.changesSeen) {
    gate.picture = picture;
    gate.changesSeen = changes;
    gate.passes = kPassesPerChange;
  }
  if (gate.passes == 0) return GST_PAD_PROBE_DROP;
  --gate.passes;
  return GST_PAD_PROBE_OK;
}

GstElement* byName(GstElement* bin, const char* name) {
  return gst_bin_get_by_name(GST_BIN(bin), name);
}

}  // namespace

bool InputPipeline::buildStillHold(GstElement*& tail, PipelineError& error) {
  GstElement* hold = append(tail, "imagefreeze", "hold", error);
  if (!hold) return false;
  g_object_set(hold, "allow-replace", TRUE, "is-live", TRUE, nullptr);
  GstElement* rate = append(tail, "capsfilter", "hold-rate", error);
  if (!rate) return false;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, kStillRate,
                                      1, nullptr);
  g_object_set(rate, "caps", caps, nullptr);
  gst_caps_unref(caps);

  if (GstElement* freeze = byName(pipeline->pipeline, "freeze")) {
    g_object_set(freeze, "is-live", TRUE, nullptr);
    gst_object_unref(freeze);
  }
  stillChanges = std::make_shared<std::atomic<uint64_t>>(0);
  GstPad* pad = gst_element_get_static_pad(cropElement, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onStillFrame,
                    new StillGate{chainChanges, stillChanges},
                    [](gpointer data) { delete static_cast<StillGate*>(data); });
  gst_object_unref(pad);
  return true;
}

}  // namespace tolvan

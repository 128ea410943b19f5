// The virtual camera: the picture fitted to 1920x1080 at 30 fps, letterboxed,
// in BGRA, handed frame by frame from a fakesink's "handoff" to the
// platform's camera sender as packed BGR. Roughly:
//   gst-launch-1.0 videotestsrc ! videorate ! video/x-raw,framerate=30/1 !
//     videoscale add-borders=true ! videoconvert !
//     video/x-raw,format=BGRA,width=1920,height=1080,pixel-aspect-ratio=1/1 !
//     fakesink sync=false async=false signal-handoffs=true
#include "output/OutputSink.h"

namespace tolvan {
namespace {

// The sink's "handoff" handler, on its streaming thread.
void onCameraFrame(GstElement*, GstBuffer* buffer, GstPad* pad, gpointer data) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return;
  sendCameraFrame(**static_cast<std::shared_ptr<VirtualCameraFeed>*>(data), caps, buffer);
  gst_caps_unref(caps);
}

void releaseFeed(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<VirtualCameraFeed>*>(data);
}

}  // namespace

bool OutputSink::buildVirtualCamera(GstElement* head, PipelineError& error) {
  std::string message;
  std::unique_ptr<VirtualCameraSender> sender = VirtualCameraSender::open(message);
  if (!sender) {
    error.code = "VIRTUAL_CAMERA_UNAVAILABLE";
    error.message = message;
    return false;
  }
  cameraFeed_ = std::make_shared<VirtualCameraFeed>();
  cameraFeed_->sender = std::move(sender);

  GstElement* fitted = fitFrames(head, VirtualCameraSender::kWidth, VirtualCameraSender::kHeight,
                                 30, 1, "camera", error);
  GstElement* sink = fitted ? pipeline_->add("fakesink", "sink", error) : nullptr;
  if (!sink) return false;
  g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, "enable-last-sample",
               FALSE, nullptr);
  sinkName_ = "virtualcam";
  g_signal_connect_data(sink, "handoff", G_CALLBACK(onCameraFrame),
                        new std::shared_ptr<VirtualCameraFeed>(cameraFeed_), releaseFeed,
                        GConnectFlags(0));
  if (!pipeline_->link(fitted, sink, error)) return false;
  pipeline_->measureAt(sink, "output", false, false);
  return true;
}

void OutputSink::dropCameraSender() {
  if (!cameraFeed_) return;
  std::lock_guard<std::mutex> lock(cameraFeed_->mutex);
  cameraFeed_->sender.reset();
}

}  // namespace tolvan

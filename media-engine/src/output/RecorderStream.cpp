// The local TCP connection to the app that a stream, or a recording for an
// encoder outside the engine, is sent over: the token and a newline, then
// exactly the bytes that the muxer makes. The engine never reads from it.
#include "output/AppConnection.h"
#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {

bool Recorder::connectStream(PipelineError& error) {
  closeStream();
  std::string message;
  GSocketConnection* connection =
      connectToApp(static_cast<uint16_t>(spec_.port), spec_.token, message);
  if (!connection) {
    error = PipelineError{"RESOURCE_ERROR", message, "stream", "", "", false};
    return false;
  }
  feed_->setConnection(connection, generation_);
  return true;
}

void Recorder::closeStream() { closeAppConnection(feed_->takeConnection()); }

GstFlowReturn Recorder::onStreamSample(GstElement* appsink, gpointer data) {
  const PlanContext& context = *static_cast<PlanContext*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_EOS;
  GSocketConnection* connection = context.feed->connectionFor(context.generation);
  if (!connection) {
    gst_sample_unref(sample);
    return GST_FLOW_FLUSHING;
  }
  // Blocking, outside every lock: the socket's timeout bounds it.
  gsize size = 0;
  std::string reason;
  const SampleWrite result = writeSample(connection, sample, size, reason);
  if (result == SampleWrite::Skipped) return GST_FLOW_OK;
  if (result == SampleWrite::Written) {
    context.feed->addBytesSent(size);
    return GST_FLOW_OK;
  }
  if (context.feed->markWriteFailed(context.generation)) {
    post(context, [reason = std::move(reason), generation = context.generation](Recorder& r) {
      r.onPipelineError("The app stopped taking the stream: " + reason, generation);
    });
  }
  return GST_FLOW_ERROR;
}

}  // namespace tolvan

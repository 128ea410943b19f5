// The local TCP connection to the app that a stream, or a recording for an
// encoder outside the engine, is sent over: the token and a newline, then
// exactly the bytes that the muxer makes. The engine never reads from it.
#include "output/AppConnection.h"
#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

// How long one write may wait for an app that has stopped reading before the
// stream ends: long enough for the app's hiccups (a busy UI thread, a
// dialog), short enough that a hung app is noticed. Meanwhile the graph's
// queues fill and the pictures and sound that find no room are counted as
// dropped.
constexpr guint kWriteTimeoutS = 30;

}  // namespace

bool Recorder::connectStream(PipelineError& error) {
  closeStream();
  std::string message;
  GSocketConnection* connection =
      connectToApp(static_cast<uint16_t>(spec_.port), spec_.token, message, kWriteTimeoutS);
  if (!connection) {
    error = PipelineError{"RESOURCE_ERROR", message, "stream", "", "", false};
    return false;
  }
  if (spec_.videoCodec != "raw") {
    // About a second of the stream: an app that stops reading blocks the
    // writes soon after, not once megabytes of kernel buffers have filled,
    // so the time-out above measures how long it has not been reading. Raw
    // pictures fill any buffer in moments anyway.
    limitSendBuffer(connection, (spec_.videoBitrateKbps + spec_.audioBitrateKbps) * 125);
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
  // Blocking, outside every lock: the socket's write time-out bounds it.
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

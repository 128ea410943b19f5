// The local TCP connection to the app that a stream, or a recording for an
// encoder outside the engine, is sent over: the token and a newline, then
// exactly the bytes that the muxer makes. The engine never reads from it.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

// Bounds the connect and, as the socket's timeout, every later write: an app
// that stops reading fails the write after this long.
constexpr guint kConnectionTimeoutSeconds = 5;

}  // namespace

bool Recorder::connectStream(PipelineError& error) {
  closeStream();
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kConnectionTimeoutSeconds);
  GError* gerror = nullptr;
  GSocketConnection* connection = g_socket_client_connect_to_host(
      client, "127.0.0.1", static_cast<guint16>(spec_.port), nullptr, &gerror);
  g_object_unref(client);
  bool ok = connection != nullptr;
  if (ok) {
    const std::string line = spec_.token + "\n";
    gsize written = 0;
    ok = g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                   line.data(), line.size(), &written, nullptr, &gerror);
  }
  if (!ok) {
    error = PipelineError{"RESOURCE_ERROR",
                          gerror && gerror->message ? gerror->message : "no connection",
                          "stream",
                          "",
                          "",
                          false};
    if (gerror) g_error_free(gerror);
    if (connection) g_object_unref(connection);
    return false;
  }
  // Muxed bytes leave at once.
  g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, 1,
                      nullptr);
  feed_->setConnection(connection, generation_);
  return true;
}

void Recorder::closeStream() {
  GSocketConnection* connection = feed_->takeConnection();
  if (!connection) return;
  // Wakes a write that is blocked on it, which then fails.
  g_socket_shutdown(g_socket_connection_get_socket(connection), TRUE, TRUE, nullptr);
  g_object_unref(connection);
}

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
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    g_object_unref(connection);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  // Blocking, outside every lock: the socket's timeout bounds it.
  GError* gerror = nullptr;
  gsize written = 0;
  const gsize size = map.size;
  const bool ok = g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                            map.data, size, &written, nullptr, &gerror);
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  g_object_unref(connection);
  if (ok) {
    context.feed->addBytesSent(size);
    return GST_FLOW_OK;
  }
  if (context.feed->markWriteFailed(context.generation)) {
    std::string reason = gerror && gerror->message ? gerror->message : "write failed";
    post(context, [reason = std::move(reason), generation = context.generation](Recorder& r) {
      r.onPipelineError("The app stopped taking the stream: " + reason, generation);
    });
  }
  if (gerror) g_error_free(gerror);
  return GST_FLOW_ERROR;
}

}  // namespace tolvan

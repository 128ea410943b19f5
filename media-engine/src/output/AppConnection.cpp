/*
 * Opens a loopback TCP connection, introduces itself with the token line and then writes sample
 * buffers to it with blocking calls. The caller owns what `connectToApp` returns and may limit its
 * send buffer before writing. `writeSample` uses up one connection reference per call, so a caller
 * that wants to keep the connection takes an extra one first. `closeAppConnection` gives up the
 * caller's own reference.
 */
#include "output/AppConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace tolvan {

GSocketConnection* connectToApp(uint16_t port, const std::string& token, std::string& error,
                                guint writeTimeoutS) {
  GSocketClient* client = g_socket_client_new();
  // The socket inherits this time-out, so it bounds the token write too, until the caller's own
  // value replaces it below.
  g_socket_client_set_timeout(client, kAppConnectionTimeoutS);
  GError* failure = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, &failure);
  g_object_unref(client);
  if (connection) {
    const std::string line = token + "\n";
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                   line.data(), line.size(), nullptr, nullptr, &failure)) {
      // Passes no error pointer, so `failure` keeps the message of the failed write.
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
  }
  if (!connection) {
    error = failure && failure->message ? failure->message : "no connection";
    g_clear_error(&failure);
    return nullptr;
  }
  GSocket* socket = g_socket_connection_get_socket(connection);
  // What is written leaves at once.
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  // GSocket takes 0 as no time-out, which would let a write block without limit.
  g_socket_set_timeout(socket, writeTimeoutS);
  return connection;
}

void limitSendBuffer(GSocketConnection* connection, int bytes) {
  g_socket_set_option(g_socket_connection_get_socket(connection), SOL_SOCKET, SO_SNDBUF,
                      std::max(bytes, 4096), nullptr);
}

SampleWrite writeSample(GSocketConnection* connection, GstSample* sample, gsize& size,
                        std::string& error) {
  // Stays Skipped when there is no buffer or mapping fails; `size` and `error` are then left
  // untouched.
  SampleWrite result = SampleWrite::Skipped;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    GError* failure = nullptr;
    const bool written =
        g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                  map.data, map.size, nullptr, nullptr, &failure);
    size = map.size;
    gst_buffer_unmap(buffer, &map);
    result = written ? SampleWrite::Written : SampleWrite::Failed;
    if (!written) error = failure && failure->message ? failure->message : "write failed";
    g_clear_error(&failure);
  }
  gst_sample_unref(sample);
  g_object_unref(connection);
  return result;
}

void closeAppConnection(GSocketConnection* connection) {
  if (!connection) return;
  // Acts on the socket itself, so it also reaches a writer that still holds another reference.
  g_socket_shutdown(g_socket_connection_get_socket(connection), TRUE, TRUE, nullptr);
  g_object_unref(connection);
}

}  // namespace tolvan

// The local TCP connection over which the engine sends bytes to the app
// (streams, recordings for an encoder outside the engine, audio feeds): a
// connection to 127.0.0.1 whose first line is the app's token, written to on
// a pipeline's streaming thread and never read from. A time-out of 5 s
// bounds the connect; the socket's write time-out (5 s unless the caller asks
// for another) bounds every later write, so an app that stops reading fails
// the write after that long.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace tolvan {

inline constexpr guint kAppConnectionTimeoutS = 5;

// Connects, writes the token and a newline, sets TCP_NODELAY and then the
// write time-out in seconds; null with `error` (the GError's message, or "no
// connection") when the connection or the token write fails. A connection
// made before a failed write is closed.
GSocketConnection* connectToApp(uint16_t port, const std::string& token, std::string& error,
                                guint writeTimeoutS = kAppConnectionTimeoutS);

// Holds the socket's send buffer to about `bytes` (the kernel may round it
// up). Left alone, Linux grows a loopback send buffer to megabytes, so an app
// that stops reading would be noticed, and a slow one would hear the sound,
// only many seconds late.
void limitSendBuffer(GSocketConnection* connection, int bytes);

enum class SampleWrite {
  Written,
  Skipped,  // no buffer, or one that can't be mapped: nothing to write
  Failed,
};

// Writes the sample's buffer in full, blocking, then drops the sample and
// the connection reference it is given. `size`: the bytes written when
// Written. `error`: the GError's message, or "write failed", when Failed.
SampleWrite writeSample(GSocketConnection* connection, GstSample* sample, gsize& size,
                        std::string& error);

// Shuts the socket for reading and writing, which also wakes a write that
// is blocked on it (it then fails), and drops the reference.
void closeAppConnection(GSocketConnection* connection);

}  // namespace tolvan

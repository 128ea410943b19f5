// The shared-surface transport of this platform over a connection made
// elsewhere: `SharedSurfaceTransport::create` connects and hands its socket
// here; tests hand a socket pair's end, so they can fill or close the other,
// and may change what the options name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "output/SharedSurfaceTransport.h"
#include "platform/linux/SurfaceWire.h"

namespace tolvan {

struct SocketTransportOptions {
  // A surface still in use this long after it was sent is taken as lost:
  // far beyond any frame the app means to hold, so only a count that never
  // came back (a receiver's fault) keeps a surface that long.
  std::chrono::milliseconds lostAfter{5000};
  // Changes each message just before it leaves; the engine changes none.
  std::function<void(surface_wire::SurfaceMessage&)> editMessage;
};

// Takes ownership of `socket`, a connected SOCK_SEQPACKET Unix socket.
std::unique_ptr<SharedSurfaceTransport> makeSocketSurfaceTransport(
    int socket, SocketTransportOptions options = {});

}  // namespace tolvan

// The shared-surface transport of this platform over a connection made
// elsewhere: `SharedSurfaceTransport::create` connects and hands its socket
// here; tests hand a socket pair's end, so they can fill or close the other.
#pragma once

#include <memory>

#include "output/SharedSurfaceTransport.h"

namespace tolvan {

// Takes ownership of `socket`, a connected SOCK_SEQPACKET Unix socket.
std::unique_ptr<SharedSurfaceTransport> makeSocketSurfaceTransport(int socket);

}  // namespace tolvan

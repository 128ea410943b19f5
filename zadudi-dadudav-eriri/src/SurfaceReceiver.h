// One running surface receiver: a SOCK_SEQPACKET socket listening in the
// abstract namespace under the service name, and a thread that accepts the
// engine's connections, checks each message and its surface, holds the good
// ones and queues them for JavaScript. Anything else is closed and dropped,
// its surface's use count given back. Only processes of this process's user
// are taken: any other is hung up on before a message of it is read.
#pragma once

#include <napi.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SurfaceWire.h"

namespace tolvan {

// One received frame on its way to JavaScript.
struct PendingFrame {
  double id = 0;
  std::string surfaceId;
  uint32_t sequence = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t handle = 0;  // the address of the frame's mapping
};

// On the JavaScript thread: calls the app's callback with the frame object.
void deliverFrame(Napi::Env env, Napi::Function onFrame, std::nullptr_t*, PendingFrame* frame);

// The surfaces a connection has sent, kept mapped: the engine sends the
// few surfaces of its ring again and again, and mapping and unmapping each
// frame costs more than the frame (an unmap stops every thread of the app to
// flush its address translations).
struct CachedSurface {
  dev_t device = 0;
  ino_t inode = 0;
  size_t length = 0;
  uint64_t lastUse = 0;
  std::shared_ptr<void> mapping;
};
struct SurfaceCache {
  std::vector<CachedSurface> surfaces;
  uint64_t uses = 0;
};

class SurfaceReceiver {
 public:
  using FrameFunction = Napi::TypedThreadSafeFunction<std::nullptr_t, PendingFrame, deliverFrame>;

  // Takes the listening socket and the function; starts the thread.
  SurfaceReceiver(int listener, std::string name, FrameFunction frames);
  // Stops the thread (woken at once, else within one 250 ms poll), releases
  // the function and closes every socket; held frames stay held.
  ~SurfaceReceiver();
  SurfaceReceiver(const SurfaceReceiver&) = delete;
  SurfaceReceiver& operator=(const SurfaceReceiver&) = delete;

  const std::string& name() const { return name_; }

  // Binds and listens under `name`; the socket, or -1 with `error` naming
  // the call and errno.
  static int listenAs(const std::string& name, std::string& error);

 private:
  void run();
  void acceptConnections();
  // False once the connection has ended.
  bool readMessages(int connection);
  void handle(const surface_wire::ReceivedMessage& received, SurfaceCache& cache);

  const int listener_;
  const int wake_;  // an eventfd that ends the thread's poll
  const std::string name_;
  FrameFunction frames_;
  std::atomic<bool> stop_{false};
  std::vector<int> connections_;  // the thread's own
  std::map<int, SurfaceCache> caches_;  // by connection; the thread's own
  std::thread thread_;
};

}  // namespace tolvan

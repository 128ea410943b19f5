// The channel's writer thread: hands the queued lines to the transport one
// at a time, as slowly as the app reads.
#include "ipc/MessageChannel.h"
#include "ipc/MessageChannelShared.h"

namespace tolvan {

void MessageChannel::writeLoop(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::unique_lock<std::mutex> lock(s.queueMutex);
  for (;;) {
    s.queueChanged.wait(lock, [&] { return !s.queue.empty() || s.draining || s.stopped.load(); });
    // Stopped: what is still queued is dropped. Draining: written until the
    // queue is empty.
    if (s.stopped.load() || s.queue.empty()) break;
    std::string line = s.queue.pop();
    s.writing = true;
    lock.unlock();
    // A failed write (the app gone) loses the line; the reader reports the
    // end of the connection.
    (void)s.transport->writeAll(line.data(), line.size());
    lock.lock();
    s.writing = false;
    const uint64_t dropped = s.queue.written(line.size());
    s.queueChanged.notify_all();
    if (dropped > 0) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> callbacks(s.callbackMutex);
        if (s.onDropped) s.onDropped(dropped);
      }
      lock.lock();
    }
  }
  s.writerDone = true;
  s.queueChanged.notify_all();
}

}  // namespace tolvan

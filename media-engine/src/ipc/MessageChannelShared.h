// The state a channel shares with its reader and writer threads (internal
// to the channel's files).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ipc/MessageChannel.h"
#include "ipc/OutgoingQueue.h"

namespace tolvan {

struct MessageChannel::Shared {
  explicit Shared(Limits limits) : limits(limits), queue(limits.queue) {}

  const Limits limits;
  std::unique_ptr<Transport> transport;
  std::thread readerThread;
  std::thread::id readerId;
  std::thread writerThread;

  // Guards the queue and the writer's flags.
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  OutgoingQueue queue;
  bool writing = false;     // a popped line is being handed over
  bool draining = false;    // stop() waits for the queue to empty
  bool writerDone = false;  // the writer thread has returned
  // Set (under queueMutex) once stop() has begun: nothing is queued after.
  std::atomic<bool> stopped{false};
  // The app is gone: its queue went past the hard bound.
  bool gone = false;
  // A close (the stream's end, or the app gone) was reported, or is not to
  // be: the first to exchange it reports.
  std::atomic<bool> closeReported{false};

  // Guards the callbacks between late threads and the channel's destructor,
  // which empties them so that nothing reaches an owner that is gone.
  std::mutex callbackMutex;
  MessageCallback onMessage;
  TextCallback onProtocolError;
  TextCallback onClosed;
  DropCallback onDropped;

  // Whether the caller is the one to report the close: false once a close
  // was claimed already or the channel was stopped.
  bool claimClose() { return !stopped.load() && !closeReported.exchange(true); }

  // Calls onClosed with `reason`, once claimed.
  void deliverClosed(const std::string& reason) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (onClosed) onClosed(reason);
  }

  // Calls onClosed with `reason` unless a close was reported already or the
  // channel was stopped.
  void reportClosed(const std::string& reason) {
    if (claimClose()) deliverClosed(reason);
  }
};

}  // namespace tolvan

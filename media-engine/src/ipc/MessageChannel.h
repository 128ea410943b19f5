// Lines of JSON objects over a Transport: a reader thread splits and parses
// what arrives and hands each object on; send() queues one compact line for
// a writer thread of its own, so an app that stops reading never makes the
// caller wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Json.h"
#include "ipc/OutgoingQueue.h"
#include "ipc/Transport.h"

namespace tolvan {

class MessageChannel {
 public:
  static constexpr size_t kReadChunkBytes = 65536;
  static constexpr size_t kMaxLineBytes = 1048576;
  static constexpr size_t kExcerptBytes = 200;

  using MessageCallback = std::function<void(Json)>;
  using TextCallback = std::function<void(const std::string&)>;
  using DropCallback = std::function<void(uint64_t dropped)>;

  struct Limits {
    OutgoingQueue::Limits queue;
    // How long stop() lets the writer hand over what is queued.
    std::chrono::milliseconds drain{1000};
  };

  explicit MessageChannel(std::unique_ptr<Transport> transport);
  MessageChannel(std::unique_ptr<Transport> transport, Limits limits);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  bool open(std::string& error);
  // Called once after a successful open(). Callbacks run on the reader
  // thread; `onClosed` also runs on the thread of a send() that finds the
  // app gone (its queue past the hard bound). It is called once at most.
  void startReading(MessageCallback onMessage, TextCallback onProtocolError,
                    TextCallback onClosed);
  // Called on the writer thread once the app reads again after periodic
  // lines were dropped, with their number. Set before the first send().
  void onPeriodicDropped(DropCallback report);

  // Queues the line; it is never dropped while the app is connected. False
  // when the channel is stopped or the app is gone. Lines reach the stream
  // whole and in the order of the calls.
  bool send(const Json& message);
  // A line that a newer one of the same `kind` may replace while the app
  // lags behind.
  bool sendPeriodic(const Json& message, std::string kind);
  // Lets the writer hand over what is queued (bounded by the drain time),
  // then ends the transport. Nothing is sent afterwards.
  void stop();

  std::string describe() const;

 private:
  struct Shared;
  static void readLoop(std::shared_ptr<Shared> shared);
  static void writeLoop(std::shared_ptr<Shared> shared);
  bool enqueue(std::string line, std::string kind);

  // Everything the reader and the writer touch lives here, co-owned by
  // their threads, so a thread left blocked on standard input or output
  // after stop() and destruction finds its state intact when it wakes.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvan

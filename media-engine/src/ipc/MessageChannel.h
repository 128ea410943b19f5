// Lines of JSON objects over a Transport: a reader thread splits and parses
// what arrives and hands each object on; send() writes one compact line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Json.h"
#include "ipc/Transport.h"

namespace tolvan {

class MessageChannel {
 public:
  static constexpr size_t kReadChunkBytes = 65536;
  static constexpr size_t kMaxLineBytes = 1048576;
  static constexpr size_t kExcerptBytes = 200;

  using MessageCallback = std::function<void(Json)>;
  using TextCallback = std::function<void(const std::string&)>;

  explicit MessageChannel(std::unique_ptr<Transport> transport);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  bool open(std::string& error);
  // Called once after a successful open(). Callbacks run on the reader thread.
  void startReading(MessageCallback onMessage, TextCallback onProtocolError,
                    TextCallback onClosed);
  // False when the write failed or the channel is stopped.
  bool send(const Json& message);
  void stop();

  std::string describe() const;

 private:
  struct Shared;
  static void readLoop(std::shared_ptr<Shared> shared);

  // Everything the reader touches lives here, co-owned by the reader thread,
  // so a reader left blocked on standard input after stop() and destruction
  // finds its state intact when its read finally returns.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tolvan

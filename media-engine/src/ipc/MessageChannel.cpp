#include "ipc/MessageChannel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace tolvan {

struct MessageChannel::Shared {
  std::unique_ptr<Transport> transport;
  std::mutex writeMutex;
  std::atomic<bool> stopped{false};
  std::thread readerThread;
  std::thread::id readerId;

  // Guards the callbacks between a late reader and the channel's destructor,
  // which empties them so that nothing reaches an owner that is gone.
  std::mutex callbackMutex;
  MessageCallback onMessage;
  TextCallback onProtocolError;
  TextCallback onClosed;
};

MessageChannel::MessageChannel(std::unique_ptr<Transport> transport)
    : shared_(std::make_shared<Shared>()) {
  shared_->transport = std::move(transport);
}

MessageChannel::~MessageChannel() {
  stop();
  if (std::this_thread::get_id() != shared_->readerId) {
    std::lock_guard<std::mutex> lock(shared_->callbackMutex);
    shared_->onMessage = nullptr;
    shared_->onProtocolError = nullptr;
    shared_->onClosed = nullptr;
  }
}

bool MessageChannel::open(std::string& error) { return shared_->transport->open(error); }

std::string MessageChannel::describe() const { return shared_->transport->describe(); }

void MessageChannel::startReading(MessageCallback onMessage, TextCallback onProtocolError,
                                  TextCallback onClosed) {
  shared_->onMessage = std::move(onMessage);
  shared_->onProtocolError = std::move(onProtocolError);
  shared_->onClosed = std::move(onClosed);
  shared_->readerThread = std::thread(readLoop, shared_);
  shared_->readerId = shared_->readerThread.get_id();
}

bool MessageChannel::send(const Json& message) {
  std::string line = dumpJson(message);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(shared_->writeMutex);
  if (shared_->stopped.load()) return false;
  return shared_->transport->writeAll(line.data(), line.size());
}

void MessageChannel::stop() {
  Shared& s = *shared_;
  if (s.stopped.exchange(true)) return;
  s.transport->close();
  if (!s.readerThread.joinable()) return;
  if (s.transport->canInterruptRead() && std::this_thread::get_id() != s.readerId) {
    s.readerThread.join();
  } else {
    s.readerThread.detach();
  }
}

namespace {

void reportProtocolError(std::mutex& m, const MessageChannel::TextCallback& cb,
                         const std::string& text) {
  std::lock_guard<std::mutex> lock(m);
  if (cb) cb(text);
}

}  // namespace

void MessageChannel::readLoop(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::string pending;
  bool discarding = false;
  std::string closeReason;
  char buffer[kReadChunkBytes];

  auto deliverLine = [&](const char* begin, const char* end) {
    if (end > begin && end[-1] == '\r') --end;
    if (end == begin) return;
    Json value = Json::parse(begin, end, nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_object()) {
      std::lock_guard<std::mutex> lock(s.callbackMutex);
      if (s.onMessage) s.onMessage(std::move(value));
      return;
    }
    const size_t excerpt = std::min(kExcerptBytes, static_cast<size_t>(end - begin));
    reportProtocolError(s.callbackMutex, s.onProtocolError,
                        "Message is not a JSON object: " + std::string(begin, excerpt));
  };

  for (;;) {
    const ssize_t n = s.transport->read(buffer, sizeof buffer);
    if (n == 0) {
      closeReason = "peer closed the connection";
      break;
    }
    if (n < 0) {
      closeReason = "read failed on " + s.transport->describe();
      break;
    }
    const char* cursor = buffer;
    const char* end = buffer + n;
    while (cursor < end) {
      const char* newline =
          static_cast<const char*>(std::memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
      if (!newline) break;
      if (discarding) {
        discarding = false;
      } else if (pending.empty()) {
        // The common case: a whole line inside this chunk is parsed where it
        // lies, without a copy into the pending buffer.
        deliverLine(cursor, newline);
      } else {
        pending.append(cursor, newline);
        deliverLine(pending.data(), pending.data() + pending.size());
      }
      pending.clear();
      cursor = newline + 1;
    }
    if (!discarding) pending.append(cursor, end);
    if (pending.size() > kMaxLineBytes) {
      pending.clear();
      pending.shrink_to_fit();
      discarding = true;
      reportProtocolError(s.callbackMutex, s.onProtocolError,
                          "Message exceeded " + std::to_string(kMaxLineBytes) +
                              " bytes and was discarded");
    }
  }

  if (s.stopped.load()) return;
  std::lock_guard<std::mutex> lock(s.callbackMutex);
  if (s.onClosed) s.onClosed(closeReason);
}

}  // namespace tolvan

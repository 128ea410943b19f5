#include "ipc/MessageChannel.h"

#include <utility>

#include "ipc/MessageChannelShared.h"

namespace tolvan {
namespace {

// How long stop() waits for a writer woken by the transport's close; a write
// blocked on standard output is not woken and its thread is left behind.
constexpr auto kWriterExitWait = std::chrono::milliseconds(200);

}  // namespace

MessageChannel::MessageChannel(std::unique_ptr<Transport> transport)
    : MessageChannel(std::move(transport), Limits{}) {}

MessageChannel::MessageChannel(std::unique_ptr<Transport> transport, Limits limits)
    : shared_(std::make_shared<Shared>(limits)) {
  shared_->transport = std::move(transport);
  shared_->writerThread = std::thread(writeLoop, shared_);
}

MessageChannel::~MessageChannel() {
  stop();
  if (std::this_thread::get_id() != shared_->readerId) {
    std::lock_guard<std::mutex> lock(shared_->callbackMutex);
    shared_->onMessage = nullptr;
    shared_->onProtocolError = nullptr;
    shared_->onClosed = nullptr;
    shared_->onDropped = nullptr;
  }
}

bool MessageChannel::open(std::string& error) { return shared_->transport->open(error); }

std::string MessageChannel::describe() const { return shared_->transport->describe(); }

void MessageChannel::startReading(MessageCallback onMessage, TextCallback onProtocolError,
                                  TextCallback onClosed) {
  {
    std::lock_guard<std::mutex> lock(shared_->callbackMutex);
    shared_->onMessage = std::move(onMessage);
    shared_->onProtocolError = std::move(onProtocolError);
    shared_->onClosed = std::move(onClosed);
  }
  shared_->readerThread = std::thread(readLoop, shared_);
  shared_->readerId = shared_->readerThread.get_id();
}

void MessageChannel::onPeriodicDropped(DropCallback report) {
  std::lock_guard<std::mutex> lock(shared_->callbackMutex);
  shared_->onDropped = std::move(report);
}

bool MessageChannel::send(const Json& message) {
  std::string line = dumpJson(message);
  line.push_back('\n');
  return enqueue(std::move(line), {});
}

bool MessageChannel::sendPeriodic(const Json& message, std::string kind) {
  std::string line = dumpJson(message);
  line.push_back('\n');
  // An empty kind would make the line one that is never dropped.
  return enqueue(std::move(line), kind.empty() ? std::string("-") : std::move(kind));
}

bool MessageChannel::enqueue(std::string line, std::string kind) {
  Shared& s = *shared_;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    if (s.stopped.load() || s.gone) return false;
    const bool queued = kind.empty() ? s.queue.push(std::move(line))
                                     : s.queue.pushPeriodic(std::move(line), std::move(kind));
    if (queued) {
      s.queueChanged.notify_all();
      return true;
    }
    s.gone = true;
    waiting = s.queue.bytes();
  }
  // Past the hard bound the app counts as gone, as if it had closed the
  // connection: the transport ends (which also wakes a writer blocked on a
  // socket) and the owner hears of it once. The report is claimed before the
  // transport ends: the reader then sees the stream's end and must not
  // report it as the app's own close.
  const bool report = s.claimClose();
  s.transport->close();
  if (report) {
    s.deliverClosed("the app stopped reading (" + std::to_string(waiting) +
                    " bytes waiting to be sent)");
  }
  return false;
}

void MessageChannel::stop() {
  Shared& s = *shared_;
  {
    std::unique_lock<std::mutex> lock(s.queueMutex);
    if (s.draining) return;
    s.draining = true;
    s.queueChanged.notify_all();
    // What is queued (the last answers and events) is handed over while the
    // app reads, for a bounded time.
    s.queueChanged.wait_for(lock, s.limits.drain, [&] {
      return s.writerDone || s.gone || (s.queue.empty() && !s.writing);
    });
    s.stopped.store(true);
    s.queueChanged.notify_all();
  }
  s.transport->close();

  if (s.writerThread.joinable()) {
    std::unique_lock<std::mutex> lock(s.queueMutex);
    const bool done = s.queueChanged.wait_for(lock, kWriterExitWait, [&] { return s.writerDone; });
    lock.unlock();
    if (done) {
      s.writerThread.join();
    } else {
      s.writerThread.detach();
    }
  }

  if (!s.readerThread.joinable()) return;
  if (s.transport->canInterruptRead() && std::this_thread::get_id() != s.readerId) {
    s.readerThread.join();
  } else {
    s.readerThread.detach();
  }
}

}  // namespace tolvan

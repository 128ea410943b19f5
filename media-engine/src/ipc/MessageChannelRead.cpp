// The channel's reader thread: splits what arrives into lines, parses each
// as one JSON object and hands it on; reports bad lines and the stream's end.
#include <algorithm>
#include <cstring>

#include "ipc/MessageChannel.h"
#include "ipc/MessageChannelShared.h"

namespace tolvan {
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

  s.reportClosed(closeReason);
}

}  // namespace tolvan

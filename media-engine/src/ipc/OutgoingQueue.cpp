#include "ipc/OutgoingQueue.h"

#include <utility>

namespace tolvan {

bool OutgoingQueue::push(std::string line) {
  if (!fits(line.size())) return false;
  bytes_ += line.size();
  lines_.push_back(Line{std::move(line), {}});
  return true;
}

bool OutgoingQueue::pushPeriodic(std::string line, std::string kind) {
  std::deque<std::list<Line>::iterator>& waiting = byKind_[kind];
  // Once past the bound, every kind sheds until the app has read the queue
  // down to half of it: shedding only while above the bound would let the
  // frequent kinds bring it back under on their own and leave the rare ones
  // (heartbeats) piling up.
  if (bytes_ > limits_.sheddingBytes) shedding_ = true;
  if (shedding_) {
    // Dropped from where they wait; the newer one goes to the back, so it
    // never overtakes a state change sent before it.
    for (const auto& older : waiting) {
      bytes_ -= older->text.size();
      lines_.erase(older);
      ++dropped_;
    }
    waiting.clear();
  }
  if (!fits(line.size())) {
    if (waiting.empty()) byKind_.erase(kind);
    return false;
  }
  bytes_ += line.size();
  lines_.push_back(Line{std::move(line), std::move(kind)});
  waiting.push_back(std::prev(lines_.end()));
  return true;
}

std::string OutgoingQueue::pop() {
  Line& front = lines_.front();
  if (!front.kind.empty()) {
    // The front line is the oldest of its kind.
    const auto kind = byKind_.find(front.kind);
    kind->second.pop_front();
    if (kind->second.empty()) byKind_.erase(kind);
  }
  std::string text = std::move(front.text);
  lines_.pop_front();
  return text;
}

uint64_t OutgoingQueue::written(size_t size) {
  bytes_ -= size;
  if (!shedding_ || bytes_ > limits_.sheddingBytes / 2) return 0;
  shedding_ = false;
  return std::exchange(dropped_, 0);
}

}  // namespace tolvan

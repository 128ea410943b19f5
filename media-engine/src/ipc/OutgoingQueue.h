// The lines waiting for the channel's writer thread. An app that stops
// reading must not make the engine wait, nor make it hold every line it
// would have sent: past the shedding bound, a periodic line (statistics,
// levels, heartbeats) replaces the waiting lines of its kind, so only the
// newest of each kind waits. Other lines (responses, state changes) are
// never dropped; past the hard bound the app counts as gone. Not
// thread-safe: the channel guards it with its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

namespace tolvan {

class OutgoingQueue {
 public:
  struct Limits {
    // Queued bytes past which periodic lines are shed, newest kept per kind:
    // some seconds of a busy show's statistics and levels, which are stale
    // by then anyway.
    size_t sheddingBytes = 64 * 1024;
    // Queued bytes past which the app counts as gone.
    size_t hardBytes = 64 * 1024 * 1024;
  };

  explicit OutgoingQueue(Limits limits) : limits_(limits) {}

  // False when the line would take the queue past the hard bound; the line
  // is then not queued.
  bool push(std::string line);
  // `kind` names what the line reports on ("pipeline.stats" of one
  // pipeline, say). Past the shedding bound, the waiting lines of the same
  // kind are dropped and counted, and this one goes to the back.
  bool pushPeriodic(std::string line, std::string kind);

  bool empty() const { return lines_.empty(); }
  // The front line, taken out; its bytes stay counted until written().
  std::string pop();
  // After the writer has handed over a popped line of `size` bytes. Once
  // the queue has fallen back to half the shedding bound, returns how many
  // periodic lines were dropped since it went past it (once; 0 otherwise).
  uint64_t written(size_t size);

  // Queued bytes, the line being written included.
  size_t bytes() const { return bytes_; }

 private:
  struct Line {
    std::string text;
    std::string kind;  // empty: never dropped
  };
  bool fits(size_t size) const { return bytes_ + size <= limits_.hardBytes; }

  const Limits limits_;
  std::list<Line> lines_;
  // The waiting lines of each periodic kind, oldest first.
  std::unordered_map<std::string, std::deque<std::list<Line>::iterator>> byKind_;
  size_t bytes_ = 0;
  bool shedding_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace tolvan

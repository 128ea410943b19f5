#include "core/TimedActions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tolvan {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  double epochMs;           // orders the queue: earlier wall-clock time first
  Clock::time_point due;    // what the thread waits for, fixed when queued
  uint64_t order;
  std::function<void()> job;
};

struct Later {
  bool operator()(const Entry& a, const Entry& b) const {
    return a.epochMs != b.epochMs ? a.epochMs > b.epochMs : a.order > b.order;
  }
};

// One thread and a queue instead of one sleeping thread per request: requests
// superseded by newer ones would otherwise pile up threads without bound.
struct TimerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries;
  uint64_t nextOrder = 0;
  bool started = false;
};

TimerQueue& timerQueue() {
  static TimerQueue* queue = new TimerQueue;  // the detached thread outlives statics
  return *queue;
}

void timerLoop() {
  TimerQueue& q = timerQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    if (q.entries.empty()) {
      q.changed.wait(lock);
      continue;
    }
    const auto due = q.entries.top().due;
    if (Clock::now() < due) {
      q.changed.wait_until(lock, due);
      continue;
    }
    std::function<void()> job = std::move(const_cast<Entry&>(q.entries.top()).job);
    q.entries.pop();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

Clock::time_point dueTime(double epochMs) {
  const double delayMs = epochMs - epochMsNow();
  const auto now = Clock::now();
  if (!(delayMs > 0)) return now;
  // Rounded up so a job never runs early. Anything beyond a century is kept
  // at a century: the clock arithmetic stays far from overflow and the job
  // still never runs.
  constexpr double kLongestNs = 100.0 * 365 * 24 * 3600 * 1e9;
  const double delayNs = std::min(std::ceil(delayMs * 1e6), kLongestNs);
  return now + Clock::duration(static_cast<Clock::rep>(delayNs));
}

}  // namespace

double epochMsNow() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return static_cast<double>(micros) / 1000.0;
}

void runAtEpochMs(double epochMs, std::function<void()> job) {
  const auto due = dueTime(epochMs);
  TimerQueue& q = timerQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.entries.push(Entry{epochMs, due, q.nextOrder++, std::move(job)});
  if (!q.started) {
    q.started = true;
    std::thread(timerLoop).detach();
  }
  q.changed.notify_one();
}

}  // namespace tolvan

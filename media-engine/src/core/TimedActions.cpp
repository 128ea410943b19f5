#include "core/TimedActions.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tolvan {
namespace {

using Clock = std::chrono::steady_clock;
// Ordered by the monotonic deadline the thread waits on, then by the order
// queued (ids only grow).
using Key = std::pair<Clock::time_point, TimedActionId>;

// One thread and a queue instead of one sleeping thread per request: requests
// superseded by newer ones would otherwise pile up threads without bound.
struct Entry {
  double epochMs;  // the time asked for
  std::function<void()> job;
};

struct TimerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Entry> entries;
  std::unordered_map<TimedActionId, Clock::time_point> dueOf;
  TimedActionId lastId = 0;
  bool started = false;
};

TimerQueue& timerQueue() {
  static TimerQueue* queue = new TimerQueue;  // the detached thread outlives statics
  return *queue;
}

std::atomic<int64_t> g_wallClockShiftUs{0};

void timerLoop() {
  TimerQueue& q = timerQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    if (q.entries.empty()) {
      q.changed.wait(lock);
      continue;
    }
    const auto first = q.entries.begin();
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      q.changed.wait_until(lock, due);
      continue;
    }
    std::function<void()> job = std::move(first->second.job);
    q.dueOf.erase(first->first.second);
    q.entries.erase(first);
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
                          .count() +
                      g_wallClockShiftUs.load(std::memory_order_relaxed);
  return static_cast<double>(micros) / 1000.0;
}

void shiftWallClock(double ms) {
  g_wallClockShiftUs.fetch_add(static_cast<int64_t>(std::llround(ms * 1000.0)));
}

TimedActionId runAtEpochMs(double epochMs, std::function<void()> job) {
  auto due = dueTime(epochMs);
  TimerQueue& q = timerQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  // Jobs asked for the same time run in the order queued, however the two
  // clocks' readings jittered between them.
  for (const auto& [key, entry] : q.entries) {
    if (entry.epochMs == epochMs) due = std::max(due, key.first);
  }
  const TimedActionId id = ++q.lastId;
  q.entries.emplace(Key{due, id}, Entry{epochMs, std::move(job)});
  q.dueOf.emplace(id, due);
  if (!q.started) {
    q.started = true;
    std::thread(timerLoop).detach();
  }
  q.changed.notify_one();
  return id;
}

void cancelTimedAction(TimedActionId id) {
  if (id == 0) return;
  std::function<void()> job;
  {
    TimerQueue& q = timerQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    const auto due = q.dueOf.find(id);
    if (due == q.dueOf.end()) return;
    const auto entry = q.entries.find(Key{due->second, id});
    job = std::move(entry->second.job);
    q.entries.erase(entry);
    q.dueOf.erase(due);
  }
  // Destroyed outside the lock: what it captured may be anything.
}

}  // namespace tolvan

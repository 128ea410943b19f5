/*
 * Feeds queued jobs to a single detached worker, started by the first request. One mutex guards
 * the queue and its flags, and the worker releases it while a job runs, so new requests needn't
 * wait for a slow one. `busy` marks that unlocked stretch, when the job has already left the
 * queue.
 */
#include "core/DeviceScanThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvan {
namespace {

struct ScanQueue {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool busy = false;
  bool started = false;
};

// Never freed: the detached worker may still run at process exit.
ScanQueue& scanQueue() {
  static ScanQueue* queue = new ScanQueue;
  return *queue;
}

void workerLoop() {
  ScanQueue& q = scanQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    // The predicate also catches a job queued before this wait began, whose notification found
    // nobody waiting.
    q.work.wait(lock, [&] { return !q.jobs.empty(); });
    std::function<void()> job = std::move(q.jobs.front());
    q.jobs.pop_front();
    q.busy = true;
    lock.unlock();
    job();
    lock.lock();
    q.busy = false;
    if (q.jobs.empty()) q.idle.notify_all();
    job = nullptr;  // captured state is released under the lock, as documented
  }
}

}  // namespace

void runOnDeviceScanThread(std::function<void()> job) {
  ScanQueue& q = scanQueue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.jobs.push_back(std::move(job));
  if (!q.started) {
    q.started = true;
    std::thread(workerLoop).detach();
  }
  q.work.notify_one();
}

void finishDeviceScans(std::chrono::milliseconds timeout) {
  ScanQueue& q = scanQueue();
  std::unique_lock<std::mutex> lock(q.mutex);
  q.jobs.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // On timeout this returns with the job still running; nothing interrupts it.
  q.idle.wait_until(lock, deadline, [&] { return !q.busy; });
}

}  // namespace tolvan

// The device-scan worker and timed actions: order, threads, bounded waits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/DeviceScanThread.h"
#include "core/TimedActions.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// A gate that a job blocks on until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void enterAndWait() {
    std::unique_lock<std::mutex> l(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  void add(int n) {
    std::lock_guard<std::mutex> l(m);
    order.push_back(n);
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitCount(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, 10s, [&] { return order.size() >= n; });
  }
};

TEST(DeviceScanThread, RunsJobsOneAtATimeInOrderOnOneThread) {
  Log log;
  Gate gate;
  runOnDeviceScanThread([&] {
    gate.enterAndWait();
    log.add(1);
  });
  runOnDeviceScanThread([&] { log.add(2); });
  runOnDeviceScanThread([&] { log.add(3); });
  ASSERT_TRUE(gate.waitEntered());
  {
    std::lock_guard<std::mutex> l(log.m);
    EXPECT_TRUE(log.order.empty()) << "the second job waits for the first";
  }
  gate.release();
  ASSERT_TRUE(log.waitCount(3));
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log.threads[0], log.threads[1]);
  EXPECT_EQ(log.threads[1], log.threads[2]);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
}

TEST(DeviceScanThread, FinishDropsQueuedJobsAndWaitsBoundedForTheRunningOne) {
  Log log;
  Gate gate;
  runOnDeviceScanThread([&] { gate.enterAndWait(); });
  runOnDeviceScanThread([&] { log.add(99); });  // dropped by finish below
  ASSERT_TRUE(gate.waitEntered());

  auto start = std::chrono::steady_clock::now();
  finishDeviceScans(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "0 ms returns at once";

  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // the job under test "takes a while"
    gate.release();
  });
  start = std::chrono::steady_clock::now();
  finishDeviceScans(10000ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();
  EXPECT_GE(waited, 150ms) << "it waited for the running job";
  EXPECT_LT(waited, 9s) << "and returned when it ended, not at the deadline";

  runOnDeviceScanThread([&] { log.add(7); });  // queued afterwards: still runs
  ASSERT_TRUE(log.waitCount(1));
  EXPECT_EQ(log.order, std::vector<int>{7});
}

TEST(TimedActions, EpochMsNowHasMicrosecondResolution) {
  const double a = epochMsNow();
  double b = a;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (b == a && std::chrono::steady_clock::now() < deadline) b = epochMsNow();
  EXPECT_GT(b, a);
  EXPECT_LT(b - a, 1.0) << "advances by less than a millisecond";
}

TEST(TimedActions, RunsNoEarlierThanItsTimeInDueOrderOffTheCallingThread) {
  Log log;
  std::vector<double> ranAt(4);
  const double now = epochMsNow();
  // A second between the times: queueing all four may take long on a loaded
  // machine, and the past one must still be queued before the next is due.
  const double due[] = {now + 2000, now + 1000, now - 1000, now + 1000};
  for (int i = 0; i < 4; ++i) {
    runAtEpochMs(due[i], [&, i] {
      ranAt[static_cast<size_t>(i)] = epochMsNow();
      log.add(i);
    });
  }
  ASSERT_TRUE(log.waitCount(4));
  // The past one first, then the two due together in the order queued.
  EXPECT_EQ(log.order, (std::vector<int>{2, 1, 3, 0}));
  for (int i = 0; i < 4; ++i) {
    if (due[i] > now) {
      EXPECT_GE(ranAt[static_cast<size_t>(i)], due[i] - 0.001) << i;
    }
    EXPECT_NE(log.threads[static_cast<size_t>(i)], std::this_thread::get_id());
  }
}

TEST(TimedActions, ManyFarFutureJobsDoNotHoldAThreadEach) {
  auto threadCount = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      (void)e;
      ++n;
    }
    return n;
  };
  Log log;
  runAtEpochMs(epochMsNow() - 1, [&] { log.add(0); });  // makes sure the timer exists
  ASSERT_TRUE(log.waitCount(1));
  const int before = threadCount();
  for (int i = 0; i < 500; ++i) runAtEpochMs(epochMsNow() + 3.6e6 + i, [] {});
  runAtEpochMs(1e300, [] {});  // beyond any clock: kept, never run
  runAtEpochMs(epochMsNow(), [&] { log.add(1); });
  ASSERT_TRUE(log.waitCount(2)) << "a due job is not held up behind far ones";
  EXPECT_EQ(threadCount(), before);
}

TEST(TimedActions, AJobQueuedAfterAClockStepIsNotHeldBehindOneQueuedBefore) {
  Log log;
  // Due in 3 s by the clock before the step.
  runAtEpochMs(epochMsNow() + 3000, [&] { log.add(1); });
  shiftWallClock(60000);
  // Due in 100 ms by the clock after it, though its wall-clock time is later.
  runAtEpochMs(epochMsNow() + 100, [&] { log.add(2); });
  shiftWallClock(-60000);
  ASSERT_TRUE(log.waitCount(1));
  EXPECT_EQ(log.order.front(), 2);
  ASSERT_TRUE(log.waitCount(2));
  EXPECT_EQ(log.order, (std::vector<int>{2, 1}));
}

TEST(TimedActions, ACancelledJobLeavesTheQueueAtOnceAndNeverRuns) {
  Log log;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  const TimedActionId far = runAtEpochMs(epochMsNow() + 3.6e6, [held = std::move(held)] {});
  const TimedActionId near = runAtEpochMs(epochMsNow() + 200, [&] { log.add(1); });
  cancelTimedAction(far);
  EXPECT_TRUE(watch.expired()) << "what it held is released when it is cancelled";
  cancelTimedAction(near);
  cancelTimedAction(near);  // twice: nothing
  cancelTimedAction(0);
  runAtEpochMs(epochMsNow() + 400, [&] { log.add(2); });
  ASSERT_TRUE(log.waitCount(1));
  EXPECT_EQ(log.order, std::vector<int>{2});
}

}  // namespace
}  // namespace tolvan

// The rate limit of forwarded log lines, applied on the logging threads.
#include "engine/LogForwardLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvan {
namespace {

using Clock = LogForwardLimit::Clock;
using namespace std::chrono_literals;

TEST(LogForwardLimit, TwentyAWindowThenTheCountBeforeTheNextWindowsFirstLine) {
  const Clock::time_point start{};
  LogForwardLimit limit(start);
  int forwarded = 0;
  for (int i = 0; i < 25; ++i) {
    // The 25 lines fall at 0 to 240 ms, inside one window, so the last five are refused.
    const auto decision = limit.admit(start + 10ms * i);
    forwarded += decision.forward;
    EXPECT_EQ(decision.droppedBefore, 0);
  }
  EXPECT_EQ(forwarded, 20);
  const auto next = limit.admit(start + 1s);
  EXPECT_TRUE(next.forward);
  EXPECT_EQ(next.droppedBefore, 5);
  // The new window began with that line: 19 more go.
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(limit.admit(start + 1s + 1ms).forward) << i;
  // The line at 1 s and the 19 after it used up the twenty; this refusal is the one drop reported
  // at 5 s.
  EXPECT_FALSE(limit.admit(start + 1s + 2ms).forward);
  const auto quiet = limit.admit(start + 5s);
  EXPECT_EQ(quiet.droppedBefore, 1);
  // The line at 5 s already took the count, and nothing was refused since.
  EXPECT_EQ(limit.admit(start + 7s).droppedBefore, 0);
}

TEST(LogForwardLimit, AStormFromManyThreadsLetsOnlyTheLimitThrough) {
  const Clock::time_point start = Clock::now();
  LogForwardLimit limit(start);
  std::atomic<int> forwarded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each call passes the same instant, so all threads compete for one window however long they
      // run.
      for (int i = 0; i < 10000; ++i) forwarded += limit.admit(start + 1ms).forward;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(forwarded.load(), 20);
  // 8 x 10000 - 20 = 79980: a single refusal lost between racing threads would fail here.
  EXPECT_EQ(limit.admit(start + 2s).droppedBefore, 80000 - 20);
}

}  // namespace
}  // namespace tolvan

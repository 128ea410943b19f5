// The outgoing queue of the message channel: what waits while the app
// doesn't read, what is shed past the shedding bound, and the hard bound.
#include "ipc/OutgoingQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan {
namespace {

// Lines of 10 bytes: "<kind><n>" padded with dots.
std::string line(const std::string& tag) { return tag + std::string(10 - tag.size(), '.'); }

std::vector<std::string> drain(OutgoingQueue& queue, uint64_t* reported = nullptr) {
  std::vector<std::string> out;
  while (!queue.empty()) {
    out.push_back(queue.pop());
    const uint64_t dropped = queue.written(out.back().size());
    if (reported && dropped) *reported += dropped;
  }
  return out;
}

TEST(OutgoingQueue, BelowTheSheddingBoundEveryLineWaitsInOrder) {
  OutgoingQueue queue({100, 1000});
  for (const char* tag : {"s1", "r1", "s2", "r2"}) {
    const bool periodic = tag[0] == 's';
    EXPECT_TRUE(periodic ? queue.pushPeriodic(line(tag), "stats") : queue.push(line(tag)));
  }
  EXPECT_EQ(queue.bytes(), 40u);
  uint64_t reported = 0;
  EXPECT_EQ(drain(queue, &reported),
            (std::vector<std::string>{line("s1"), line("r1"), line("s2"), line("r2")}));
  EXPECT_EQ(reported, 0u);
  EXPECT_EQ(queue.bytes(), 0u);
}

TEST(OutgoingQueue, PastTheSheddingBoundOnlyTheNewestOfEachKindWaits) {
  OutgoingQueue queue({50, 1000});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.push(line("r" + std::to_string(i))));  // 60 bytes
  ASSERT_TRUE(queue.pushPeriodic(line("a1"), "a"));
  ASSERT_TRUE(queue.pushPeriodic(line("b1"), "b"));
  ASSERT_TRUE(queue.push(line("state")));
  ASSERT_TRUE(queue.pushPeriodic(line("a2"), "a"));  // replaces a1
  ASSERT_TRUE(queue.pushPeriodic(line("a3"), "a"));  // replaces a2
  ASSERT_TRUE(queue.push(line("r6")));
  EXPECT_EQ(queue.bytes(), 100u);

  uint64_t reported = 0;
  const std::vector<std::string> sent = drain(queue, &reported);
  // Responses and state changes all stay; the newer line of a kind goes to
  // the back, after the state change sent before it.
  EXPECT_EQ(sent, (std::vector<std::string>{line("r0"), line("r1"), line("r2"), line("r3"),
                                            line("r4"), line("r5"), line("b1"), line("state"),
                                            line("a3"), line("r6")}));
  EXPECT_EQ(reported, 2u) << "a1 and a2, reported once";
}

TEST(OutgoingQueue, LinesOfAKindQueuedBeforeTheBoundAreDroppedWithTheFirstPastIt) {
  OutgoingQueue queue({50, 1000});
  ASSERT_TRUE(queue.pushPeriodic(line("a0"), "a"));
  ASSERT_TRUE(queue.pushPeriodic(line("b0"), "b"));
  ASSERT_TRUE(queue.pushPeriodic(line("a1"), "a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(line("r" + std::to_string(i))));
  ASSERT_TRUE(queue.pushPeriodic(line("a2"), "a"));  // 60 bytes waited: a0 and a1 go
  uint64_t reported = 0;
  EXPECT_EQ(drain(queue, &reported), (std::vector<std::string>{line("b0"), line("r0"), line("r1"),
                                                               line("r2"), line("a2")}));
  EXPECT_EQ(reported, 2u);
}

// A frequent kind crossing the bound sheds itself back under it; a rare kind
// (a heartbeat) arriving then still replaces its older line, as the episode
// lasts until the app has read the queue down to half the bound.
TEST(OutgoingQueue, WhileSheddingARareKindKeepsOnlyItsNewestLineBelowTheBoundToo) {
  OutgoingQueue queue({50, 1000});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(line("r" + std::to_string(i))));
  ASSERT_TRUE(queue.pushPeriodic(line("h1"), "heartbeat"));
  ASSERT_TRUE(queue.pushPeriodic(line("s1"), "stats"));
  ASSERT_TRUE(queue.pushPeriodic(line("s2"), "stats"));  // 60 bytes wait
  ASSERT_TRUE(queue.pushPeriodic(line("s3"), "stats"));  // s1 and s2 go
  ASSERT_EQ(queue.bytes(), 50u);
  ASSERT_TRUE(queue.pushPeriodic(line("h2"), "heartbeat"));  // h1 goes
  uint64_t reported = 0;
  EXPECT_EQ(drain(queue, &reported),
            (std::vector<std::string>{line("r0"), line("r1"), line("r2"), line("s3"), line("h2")}));
  EXPECT_EQ(reported, 3u);
}

TEST(OutgoingQueue, TheDropsAreReportedOnceTheQueueIsBackToHalfTheBound) {
  OutgoingQueue queue({40, 1000});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(line("r" + std::to_string(i))));
  ASSERT_TRUE(queue.pushPeriodic(line("a1"), "a"));
  ASSERT_TRUE(queue.pushPeriodic(line("a2"), "a"));
  // 60 bytes wait: 50, 40 and 30 are still above 20.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.written(queue.pop().size()), 0u) << i;
  EXPECT_EQ(queue.written(queue.pop().size()), 1u) << "20 bytes: the app reads again";
  EXPECT_EQ(queue.written(queue.pop().size()), 0u) << "said once";

  // A second time behind starts a new count.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(line("s" + std::to_string(i))));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.pushPeriodic(line("b" + std::to_string(i)), "b"));
  uint64_t reported = 0;
  drain(queue, &reported);
  EXPECT_EQ(reported, 3u);
}

TEST(OutgoingQueue, PastTheHardBoundNothingMoreIsQueued) {
  OutgoingQueue queue({20, 50});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(line("r" + std::to_string(i))));
  EXPECT_FALSE(queue.push(line("r5")));
  EXPECT_FALSE(queue.pushPeriodic(line("a"), "a"));
  EXPECT_EQ(queue.bytes(), 50u);
  EXPECT_EQ(drain(queue).size(), 5u);
}

TEST(OutgoingQueue, TheLineBeingWrittenCountsUntilItIsWritten) {
  OutgoingQueue queue({15, 25});
  ASSERT_TRUE(queue.push(line("r0")));
  ASSERT_TRUE(queue.push(line("r1")));
  const std::string writing = queue.pop();
  EXPECT_FALSE(queue.push(line("r2"))) << "the popped line still takes its room";
  queue.written(writing.size());
  EXPECT_TRUE(queue.push(line("r2")));
  // A periodic line whose older one is being written is not dropped: it
  // left the queue already.
  OutgoingQueue shed({5, 100});
  ASSERT_TRUE(shed.pushPeriodic(line("a1"), "a"));
  ASSERT_TRUE(shed.pushPeriodic(line("x1"), "x"));
  EXPECT_EQ(shed.pop(), line("a1"));
  ASSERT_TRUE(shed.pushPeriodic(line("a2"), "a"));
  uint64_t reported = 0;
  reported += shed.written(10);
  EXPECT_EQ(drain(shed, &reported), (std::vector<std::string>{line("x1"), line("a2")}));
  EXPECT_EQ(reported, 0u);
}

}  // namespace
}  // namespace tolvan

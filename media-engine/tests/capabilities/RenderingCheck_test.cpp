// The software-only answer found out on a thread of its own: it arrives once,
// a check that hangs answers "software only" at its bound, and a check that
// still hangs never holds up its owner's end.
#include "capabilities/RenderingCheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tolvan {
namespace {

using namespace std::chrono_literals;

// A detect function that answers only once the test lets it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  int calls = 0;

  void letThrough() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }
};

// The thread holds the gate: it may outlive the test's own reference.
RenderingCheck::Detect gated(std::shared_ptr<Gate> gate, SoftwareRendering answer) {
  return [gate, answer] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->calls;
    gate->opened.wait(lock, [&gate] { return gate->open; });
    return answer;
  };
}

TEST(RenderingCheck, TheAnswerArrivesOnceFromItsThread) {
  auto gate = std::make_shared<Gate>();
  auto check = RenderingCheck::start(gated(gate, {false, "GL renders on a test card"}), 60s);
  EXPECT_FALSE(check->result()) << "under way";
  gate->letThrough();
  const auto answer = check->wait(30s);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->only);
  EXPECT_EQ(answer->note, "GL renders on a test card");
  EXPECT_EQ(check->result()->note, "GL renders on a test card");
  check.reset();
  EXPECT_EQ(gate->calls, 1);
}

TEST(RenderingCheck, AHangingCheckMeansSoftwareOnlyAtItsBoundAndALateAnswerIsIgnored) {
  auto gate = std::make_shared<Gate>();
  auto check = RenderingCheck::start(gated(gate, {false, "GL renders on a test card"}), 50ms);
  const auto answer = check->wait(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->only);
  EXPECT_EQ(answer->note, "GL gave no answer within 50 ms");
  gate->letThrough();
  check.reset();  // joins the thread, which has answered by now or soon
}

TEST(RenderingCheck, AThreadStillHangingIsLeftToEndOnItsOwn) {
  auto gate = std::make_shared<Gate>();
  {
    auto check = RenderingCheck::start(gated(gate, {true, "never seen"}), 10ms);
    EXPECT_TRUE(check->wait(30s)->only);
  }  // the destructor returns although the thread still waits
  gate->letThrough();
}

TEST(RenderingCheck, ASettledAnswerIsThereAtOnce) {
  const auto check = RenderingCheck::settled({true, "No DRM render node under /dev/dri"});
  ASSERT_TRUE(check->result());
  EXPECT_TRUE(check->result()->only);
  EXPECT_EQ(check->wait(0ms)->note, "No DRM render node under /dev/dri");
}

}  // namespace
}  // namespace tolvan

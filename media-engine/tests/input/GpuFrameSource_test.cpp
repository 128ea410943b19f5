/*
 * Checks a frame source that reports itself unsupported: submit answers through its callback
 * before returning, with a reason and a request to fall back. The counters are null both as a
 * value and in an input's description.
 */
#include "input/GpuFrameSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tolvan {
namespace {

TEST(GpuFrameSource, AnswersEverySubmissionAtOnceThatTheGraphicsCardIsNotOffered) {
  EXPECT_FALSE(GpuFrameSource::supported());
  auto source = std::make_shared<GpuFrameSource>();
  EXPECT_FALSE(GpuFrameSource::supported());
  EXPECT_TRUE(source->counters().is_null());

  GpuFrameTicket ticket;
  ticket.sequence = 7;
  ticket.handle = 42;
  // The second round reuses the same ticket, so neither a repeated sequence nor an earlier refusal
  // may change the answer.
  for (int submission = 0; submission < 2; ++submission) {
    std::vector<GpuFrameResult> results;
    source->submit(ticket, [&results](const GpuFrameResult& result) { results.push_back(result); });
    ASSERT_EQ(results.size(), 1u) << "called back once, before submit returned";
    EXPECT_FALSE(results[0].taken);
    EXPECT_EQ(results[0].reason, "Graphics on the graphics card aren't supported on this platform");
    EXPECT_TRUE(results[0].fallback);
  }
}

}  // namespace
}  // namespace tolvan

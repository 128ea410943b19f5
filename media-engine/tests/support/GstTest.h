// Fixture for tests that run real GStreamer pipelines in-process.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support/StallSink.h"

namespace tolvan::test {

class GstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    registerStallSink();
  }
};

}  // namespace tolvan::test

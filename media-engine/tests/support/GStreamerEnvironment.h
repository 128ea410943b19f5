// GStreamer started once in a test process, and element factories taken out
// of the registry for one test as if their plugins were not installed.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "gst/GStreamerRuntime.h"

namespace tolvan::test {

// The test process's runtime; started by StartGStreamer.
GStreamerRuntime& gstreamer();

// Register with ::testing::AddGlobalTestEnvironment. Start-up lines are
// captured so they don't clutter the test output.
class StartGStreamer : public ::testing::Environment {
 public:
  void SetUp() override;
};

class WithoutElements {
 public:
  explicit WithoutElements(std::initializer_list<const char*> names);
  ~WithoutElements();
  WithoutElements(const WithoutElements&) = delete;
  WithoutElements& operator=(const WithoutElements&) = delete;
  // How many of the named factories were there to take out.
  size_t count() const { return removed_.size(); }

 private:
  std::vector<GstPluginFeature*> removed_;
};

}  // namespace tolvan::test

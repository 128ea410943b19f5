// Live pictures and a stereo tone on two media taps, as Program and the
// program mix hand them to their consumers: a managed pipeline of test
// sources whose appsinks push every buffer into the taps. It also measures
// how long each push took, consumers included, so that a test can show that
// no consumer ever held the producer up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan::test {

class TestTaps {
 public:
  struct Options {
    int width = 640;
    int height = 360;
    int fpsNum = 30;
    int fpsDen = 1;
    std::string format = "I420";
    bool gl = false;       // pictures in GL memory (RGBA), as the "gl" backend composes
    bool pictures = true;  // false: the picture tap stays silent
    bool sound = true;
  };

  // Builds and starts the sources; `ok()` tells whether that worked.
  explicit TestTaps(Options options);
  TestTaps() : TestTaps(Options{}) {}
  ~TestTaps();
  TestTaps(const TestTaps&) = delete;
  TestTaps& operator=(const TestTaps&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  // The longest push into either tap so far, in ms.
  double longestPushMs() const;

  const std::shared_ptr<MediaTap> video = std::make_shared<MediaTap>();
  const std::shared_ptr<MediaTap> audio = std::make_shared<MediaTap>();

  struct Target {
    std::shared_ptr<MediaTap> tap;
    std::atomic<int64_t> longestNs{0};
  };

 private:
  bool addBranch(const std::string& description, Target& target);

  ManagedPipeline pipeline_{"test-taps", "test", {}};
  Target videoTarget_;
  Target audioTarget_;
  bool ok_ = false;
  std::string failure_;
};

}  // namespace tolvan::test

// A virtual X display for tests of screen capture: Xvfb on a free display
// number (it picks one and tells it through -displayfd), white ("-wr"),
// stopped with the object. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvan::test {

class XvfbDisplay {
 public:
  // Starts Xvfb with one screen of `width` x `height` at 24 bits.
  XvfbDisplay(int width = 1280, int height = 720);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N" once Xvfb runs; empty when it could not be started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tolvan::test

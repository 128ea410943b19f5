// Captures what this process writes to standard error while it lives.
#pragma once

#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing (once) and returns everything written.
  std::string text();
  // The lines of text() parsed; lines that are not JSON are skipped.
  std::vector<Json> jsonLines();

 private:
  int saved_ = -1;
  std::string file_;
  std::string text_;
  bool done_ = false;
};

}  // namespace tolvan::test

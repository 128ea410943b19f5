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

// The lines of `text` that parse as JSON objects, in order.
std::vector<Json> jsonLines(const std::string& text);
// The lines of `text` that are not JSON objects (empty lines ignored).
std::vector<std::string> rawLines(const std::string& text);
// The JSON lines whose "message" equals `message`.
std::vector<Json> linesWithMessage(const std::string& text, const std::string& message);

}  // namespace tolvan::test

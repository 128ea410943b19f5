/*
 * Points file descriptor 2 at a temporary file, which also catches output that bypasses stdio. The
 * constructor swaps the descriptor; the first text() swaps it back, reads the file and keeps the
 * result for later calls. The free functions split such text into lines and sort them by whether
 * each parses as a JSON object.
 */
#include "support/StderrCapture.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tolvan::test {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/tolvan-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  file_ = name;
  // Sends what stdio still holds to the real stderr, so it does not land in the capture.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
  if (!done_) {
    done_ = true;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    ::unlink(file_.c_str());
  }
  return text_;
}

std::vector<Json> StderrCapture::jsonLines() { return test::jsonLines(text()); }

std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a bad line gives a discarded value; that, like a bare 42, is no object.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> rawLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) out.push_back(line);
  }
  return out;
}

std::vector<Json> linesWithMessage(const std::string& text, const std::string& message) {
  std::vector<Json> out;
  for (auto& line : jsonLines(text)) {
    if (line.value("message", "") == message) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tolvan::test

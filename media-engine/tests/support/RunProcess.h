// Runs a program to completion with bounded time and returns what it wrote.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

struct ProcessResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out;
  std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tolvan::test

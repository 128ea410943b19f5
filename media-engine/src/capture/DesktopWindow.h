// The desktop's windows, for capturing one of them: a platform operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan {

struct DesktopWindow {
  uint64_t handle = 0;
  uint64_t owner = 0;  // 0: none
  uint32_t processId = 0;
  std::string title;
  std::string className;
  int32_t width = 0;
  int32_t height = 0;
};

std::vector<DesktopWindow> listDesktopWindows();

}  // namespace tolvan

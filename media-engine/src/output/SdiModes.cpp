/*
 * Derives sizes and rates from mode names by taking the name itself apart. sdiMode admits a name
 * through the table of sdiModeNicks before parsing it, and sdiModeMatching builds a name which
 * that table holds. The test-output switch stands apart from both.
 */
#include "output/SdiModes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tolvan {

const std::vector<std::string>& sdiModeNicks() {
  static const std::vector<std::string> nicks = {
      "720p50",    "720p5994",  "720p60",    "1080i50",   "1080i5994", "1080i60",
      "1080p2398", "1080p24",   "1080p25",   "1080p2997", "1080p30",   "1080p50",
      "1080p5994", "1080p60",   "2160p2398", "2160p24",   "2160p25",   "2160p2997",
      "2160p30",   "2160p50",   "2160p5994", "2160p60",
  };
  return nicks;
}

std::optional<SdiMode> sdiMode(const std::string& name) {
  const auto& nicks = sdiModeNicks();
  // The parsing below relies on this test: a name from the table has an "i" or "p" with digits on
  // both sides. "1080i5994" becomes 1920x1080, interlaced, 60000/1001.
  if (std::find(nicks.begin(), nicks.end(), name) == nicks.end()) return std::nullopt;

  // Every table name is "<lines><i|p><rate>"; the 1001-based rates are
  // written without their decimal point.
  const std::size_t scan = name.find_first_of("ip");
  SdiMode mode;
  mode.nick = name;
  mode.height = std::atoi(name.substr(0, scan).c_str());
  mode.width = mode.height == 720 ? 1280 : mode.height == 1080 ? 1920 : 3840;
  mode.interlaced = name[scan] == 'i';
  const std::string rate = name.substr(scan + 1);
  if (rate == "2398" || rate == "2997" || rate == "5994") {
    mode.fpsNum = rate == "2398" ? 24000 : rate == "2997" ? 30000 : 60000;
    mode.fpsDen = 1001;
  } else {
    mode.fpsNum = std::atoi(rate.c_str());
    mode.fpsDen = 1;
  }
  return mode;
}

std::string sdiModeMatching(int32_t fps) {
  // Widened to 64 bits so an extreme `fps` can't overflow the subtraction.
  const auto distance = [fps](int32_t rate) { return std::abs(int64_t{rate} - fps); };
  int32_t chosen = distance(24) < distance(30) ? 24 : 30;
  for (const int32_t rate : {25, 30, 50, 60}) {
    // A rate must be strictly nearer to replace the choice: 40 stays at 30, as 50 is also 10 away.
    if (distance(rate) < distance(chosen)) chosen = rate;
  }
  return "1080p" + std::to_string(chosen);
}

bool fakeSdiEnabled() {
  const char* value = std::getenv("TOLVAN_ENGINE_FAKE_SDI");
  return value && *value && std::strcmp(value, "0") != 0;
}

}  // namespace tolvan

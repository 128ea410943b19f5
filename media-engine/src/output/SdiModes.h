// The broadcast modes an SDI output can run in: their names (the mode nicks
// of GStreamer's DeckLink sink, passed to it as they are), what each name
// means, the 1080p mode nearest to a frame rate, and the switch that adds a
// test SDI output on machines without a card.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan {

struct SdiMode {
  std::string nick;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fpsNum = 0;
  int32_t fpsDen = 1;  // 1 or 1001
  bool interlaced = false;  // the rate of an "i" mode is its field rate
};

// The 22 names, "720p50" to "2160p60", in table order. Built once; safe from
// any thread.
const std::vector<std::string>& sdiModeNicks();

// Exact, case-sensitive; none for a name outside the table.
std::optional<SdiMode> sdiMode(const std::string& name);

// "1080p24", "1080p25", "1080p30", "1080p50" or "1080p60", whichever is
// nearest to `fps`; 24 against 30 ties to 30, any other tie keeps the lower.
std::string sdiModeMatching(int32_t fps);

// TOLVAN_ENGINE_FAKE_SDI, read at each call: set, not empty and not "0".
bool fakeSdiEnabled();

}  // namespace tolvan

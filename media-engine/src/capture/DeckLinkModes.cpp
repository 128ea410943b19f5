/*
 * Maps a picture size, scan and frame rate to the plug-in's name for that mode by a linear search
 * of a constant table. Size and scan must match exactly, while the rate is compared as a
 * floating-point number within a small tolerance. The table holds no state and no two rows share
 * size, scan and rate, so the order of rows doesn't affect the answer.
 */
#include "capture/DeckLinkModes.h"

#include <cmath>

namespace tolvan::capture {
namespace {

// One row of the table. The rate is a fraction because the NTSC-family rates have no exact decimal
// form: 30000/1001 is 29.97002997 and so on. For an interlaced mode it counts whole frames, so
// "1080i5994" is stored as 30000/1001, half the field rate in its name.
struct DeckLinkMode {
  const char* nick;
  int32_t width;
  int32_t height;
  int32_t rateNumerator;  // frames, not fields, per second
  int32_t rateDenominator;
  bool interlaced;
};

// In the plug-in's order. Its widescreen SD modes share their 4:3 twins'
// size and rate, so a request can't ask for them and they are left out. The
// plug-in's caps give "ntsc-p" and "pal-p" 29.97 and 25 frames; the cards
// run them at 59.94 and 50, as the modes' own descriptions say.
constexpr DeckLinkMode kModes[] = {
    {"ntsc", 720, 486, 30000, 1001, true},
    {"ntsc2398", 720, 486, 24000, 1001, true},
    {"pal", 720, 576, 25, 1, true},
    {"ntsc-p", 720, 486, 60000, 1001, false},
    {"pal-p", 720, 576, 50, 1, false},
    {"1080p2398", 1920, 1080, 24000, 1001, false},
    {"1080p24", 1920, 1080, 24, 1, false},
    {"1080p25", 1920, 1080, 25, 1, false},
    {"1080p2997", 1920, 1080, 30000, 1001, false},
    {"1080p30", 1920, 1080, 30, 1, false},
    {"1080i50", 1920, 1080, 25, 1, true},
    {"1080i5994", 1920, 1080, 30000, 1001, true},
    {"1080i60", 1920, 1080, 30, 1, true},
    {"1080p50", 1920, 1080, 50, 1, false},
    {"1080p5994", 1920, 1080, 60000, 1001, false},
    {"1080p60", 1920, 1080, 60, 1, false},
    {"720p50", 1280, 720, 50, 1, false},
    {"720p5994", 1280, 720, 60000, 1001, false},
    {"720p60", 1280, 720, 60, 1, false},
    {"1556p2398", 2048, 1556, 24000, 1001, false},
    {"1556p24", 2048, 1556, 24, 1, false},
    {"1556p25", 2048, 1556, 25, 1, false},
    {"2kdcip2398", 2048, 1080, 24000, 1001, false},
    {"2kdcip24", 2048, 1080, 24, 1, false},
    {"2kdcip25", 2048, 1080, 25, 1, false},
    {"2kdcip2997", 2048, 1080, 30000, 1001, false},
    {"2kdcip30", 2048, 1080, 30, 1, false},
    {"2kdcip50", 2048, 1080, 50, 1, false},
    {"2kdcip5994", 2048, 1080, 60000, 1001, false},
    {"2kdcip60", 2048, 1080, 60, 1, false},
    {"2160p2398", 3840, 2160, 24000, 1001, false},
    {"2160p24", 3840, 2160, 24, 1, false},
    {"2160p25", 3840, 2160, 25, 1, false},
    {"2160p2997", 3840, 2160, 30000, 1001, false},
    {"2160p30", 3840, 2160, 30, 1, false},
    {"2160p50", 3840, 2160, 50, 1, false},
    {"2160p5994", 3840, 2160, 60000, 1001, false},
    {"2160p60", 3840, 2160, 60, 1, false},
    {"4kdcip2398", 4096, 2160, 24000, 1001, false},
    {"4kdcip24", 4096, 2160, 24, 1, false},
    {"4kdcip25", 4096, 2160, 25, 1, false},
    {"4kdcip2997", 4096, 2160, 30000, 1001, false},
    {"4kdcip30", 4096, 2160, 30, 1, false},
    {"4kdcip50", 4096, 2160, 50, 1, false},
    {"4kdcip5994", 4096, 2160, 60000, 1001, false},
    {"4kdcip60", 4096, 2160, 60, 1, false},
    {"8kp2398", 7680, 4320, 24000, 1001, false},
    {"8kp24", 7680, 4320, 24, 1, false},
    {"8kp25", 7680, 4320, 25, 1, false},
    {"8kp2997", 7680, 4320, 30000, 1001, false},
    {"8kp30", 7680, 4320, 30, 1, false},
    {"8kp50", 7680, 4320, 50, 1, false},
    {"8kp5994", 7680, 4320, 60000, 1001, false},
    {"8kp60", 7680, 4320, 60, 1, false},
    {"8kdcip2398", 8192, 4320, 24000, 1001, false},
    {"8kdcip24", 8192, 4320, 24, 1, false},
    {"8kdcip25", 8192, 4320, 25, 1, false},
    {"8kdcip2997", 8192, 4320, 30000, 1001, false},
    {"8kdcip30", 8192, 4320, 30, 1, false},
    {"8kdcip50", 8192, 4320, 50, 1, false},
    {"8kdcip5994", 8192, 4320, 60000, 1001, false},
    {"8kdcip60", 8192, 4320, 60, 1, false},
};

}  // namespace

// Both scans have to be asked for separately: 1920x1080 at 25 gives "1080p25" with interlaced
// false and "1080i50" with it true. 720x576 at 25 gives "pal" only when interlaced, because the
// progressive row of that size runs at 50.
std::string deckLinkModeNick(int32_t width, int32_t height, double rate, bool interlaced) {
  for (const DeckLinkMode& mode : kModes) {
    if (mode.width != width || mode.height != height || mode.interlaced != interlaced) continue;
    const double modeRate = static_cast<double>(mode.rateNumerator) / mode.rateDenominator;
    // The tolerance accepts a rounded rate but keeps neighbours apart. A request for 29.97 is
    // about 0.00003 from 30000/1001 and matches "1080p2997", while 30 is about 0.03 away and goes
    // on to "1080p30". The closest pair in the table, 24000/1001 and 24, differs by about 0.024,
    // so a tolerance of half that or more could match the wrong one of the two.
    if (std::abs(modeRate - rate) < 0.005) return mode.nick;
  }
  // An empty string is the sign for "no such mode"; a caller has to check for it before using the
  // nick.
  return {};
}

}  // namespace tolvan::capture

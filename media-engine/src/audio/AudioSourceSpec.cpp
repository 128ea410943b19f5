#include "audio/AudioSourceSpec.h"

#include <cmath>
#include <cstdio>

namespace tolvan {
namespace {

// The frequency cut to a whole number; printf keeps huge or odd values safe.
std::string wholeHz(double frequency) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", std::trunc(frequency) + 0.0);
  return text;
}

}  // namespace

Json AudioSourceSpec::deviceJson() const {
  switch (kind) {
    case Kind::device:
      return device.toJson();
    case Kind::testTone:
      return Json{{"id", "test-tone"},
                  {"name", "Test tone (" + wholeHz(frequency) + " Hz)"},
                  {"api", "audiotestsrc"}};
    case Kind::input:
      return Json{{"id", "input:" + inputId}, {"name", "Input " + inputId}, {"api", "input"}};
    case Kind::system:
      return Json{{"id", "system"}, {"name", "Internal audio"}, {"api", "pulse-monitor"}};
  }
  return Json::object();
}

}  // namespace tolvan

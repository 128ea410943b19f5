// The SDI outputs GStreamer can see: "Video/Sink" devices of a DeckLink
// provider, or of any provider that gives its sinks an integer
// "persistent-id", plus the test output when fakeSdiEnabled() is on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan {

// Why SDI outputs can't be used: the listing's "reason" and the refusal of
// an SDI output, unless the test output is switched on.
inline constexpr const char* kNoDeckLinkOutput =
    "GStreamer's DeckLink plug-in (decklinkvideosink) isn't in this build";

struct SdiDevice {
  // {"id", "name", "model", "serialNumber", "fake"}; the numbers stay inside.
  Json toJson() const;

  std::string id;            // "decklink:<persistent id>", "decklink:n<number>" or "fake:0"
  std::string name;
  std::string model;         // "fakesink" for the test output
  std::string serialNumber;  // empty when the card reports none
  int64_t persistentId = -1;
  int32_t deviceNumber = 0;
  bool fake = false;
};

// In the device monitor's order, the test output last. Asks the providers
// on the calling thread (gst/DeviceListing.h); never fails. A provider
// may take long: the engine lists them through listSdiOutputsAsync.
std::vector<SdiDevice> listSdiOutputs();

// Lists on the device-scan thread and hands the list to `done` on the main
// loop; `done` checks that its owner is still alive.
void listSdiOutputsAsync(std::function<void(std::vector<SdiDevice>)> done);

}  // namespace tolvan

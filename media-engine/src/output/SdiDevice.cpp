/*
 * Turns GStreamer's device list into the SDI entries the engine offers. listSdiOutputs passes each
 * listed video sink through readSdiDevice, which rejects sinks that aren't SDI and settles name
 * and id, then appends the test output. listSdiOutputsAsync runs that same scan on another thread
 * and moves the result to the main loop.
 */
#include "output/SdiDevice.h"

#include <gst/gst.h>

#include <memory>
#include <utility>

#include "capture/DeviceProperties.h"
#include "core/DeviceScanThread.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "gst/DeviceListing.h"
#include "output/SdiModes.h"

namespace tolvan {
namespace {

// Reads a listed device; false for a video sink that is no SDI output.
bool readSdiDevice(GstDevice* device, SdiDevice& out) {
  const std::optional<int64_t> persistentId = capture::intProperty(device, "persistent-id");
  if (!capture::containsNoCase(capture::typeName(device), "decklink") && !persistentId) {
    return false;
  }
  out.model = capture::stringProperty(device, "model-name");
  out.name = capture::stringProperty(device, "display-name");
  if (out.name.empty()) {
    // GStreamer returns a newly allocated string here, so it is freed below; g_free accepts null
    // too.
    gchar* displayName = gst_device_get_display_name(device);
    out.name = displayName && *displayName ? displayName : "DeckLink";
    g_free(displayName);
  }
  out.serialNumber = capture::stringProperty(device, "serial-number");
  out.persistentId = persistentId.value_or(-1);
  out.deviceNumber =
      static_cast<int32_t>(capture::intProperty(device, "device-number").value_or(0));
  // Persistent id 7 gives "decklink:7"; without one the -1 above selects the device number, so
  // number 2 becomes "decklink:n2". The "n" keeps the two kinds of number from clashing.
  out.id = out.persistentId >= 0 ? "decklink:" + std::to_string(out.persistentId)
                                 : "decklink:n" + std::to_string(out.deviceNumber);
  out.fake = false;
  return true;
}

}  // namespace

Json SdiDevice::toJson() const {
  return {{"id", id}, {"name", name}, {"model", model}, {"serialNumber", serialNumber},
          {"fake", fake}};
}

std::vector<SdiDevice> listSdiOutputs() {
  std::vector<SdiDevice> outputs;
  for (GstDevice* listed : listDevices({"Video/Sink"})) {
    SdiDevice device;
    if (readSdiDevice(listed, device)) outputs.push_back(std::move(device));
  }

  if (fakeSdiEnabled()) {
    SdiDevice test;
    test.id = "fake:0";
    test.name = "Test SDI output (no card)";
    test.model = "fakesink";
    test.fake = true;
    outputs.push_back(std::move(test));
  }
  log::debug(Subsystem::ENGINE, "Found " + std::to_string(outputs.size()) + " SDI outputs");
  return outputs;
}

void listSdiOutputsAsync(std::function<void(std::vector<SdiDevice>)> done) {
  runOnDeviceScanThread([done = std::move(done)]() mutable {
    // Shared ownership lets the posted closure hold the list through a constant pointer and still
    // move the vector out into `done`.
    auto outputs = std::make_shared<std::vector<SdiDevice>>(listSdiOutputs());
    postToMainLoop([done = std::move(done), outputs] { done(std::move(*outputs)); });
  });
}

}  // namespace tolvan

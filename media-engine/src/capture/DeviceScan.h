// One listing of GStreamer's devices (gst/DeviceListing.h), handed to every
// capture backend while devices are listed: the video sources (each held by
// a reference that goes with the scan) and the display names of the audio
// sources, in the device monitor's order.
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace tolvan {

struct DeviceScan {
  DeviceScan() = default;
  DeviceScan(const DeviceScan&) = delete;
  DeviceScan& operator=(const DeviceScan&) = delete;
  ~DeviceScan() {
    for (GstDevice* device : videoDevices) gst_object_unref(device);
  }

  std::vector<GstDevice*> videoDevices;  // references held
  std::vector<std::string> audioNames;
};

}  // namespace tolvan

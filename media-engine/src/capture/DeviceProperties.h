// What the capture backends read of a monitored device: fields of its
// property structure, its type name, an object's properties, case-blind
// name search and the audio source that belongs to a video device. The SDI
// output listing reads device properties with these as well.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/DeviceScan.h"

namespace tolvan::capture {

// Empty when the device has no properties or the field is no string.
std::string stringProperty(GstDevice* device, const char* key);
// Any signed or unsigned 32- or 64-bit integer field, as signed 64 bits.
std::optional<int64_t> intProperty(GstDevice* device, const char* key);
std::optional<bool> boolProperty(GstDevice* device, const char* key);

// A string property of an element the device makes for the purpose and
// releases at once; empty when the element lacks the property.
std::string elementStringProperty(GstDevice* device, const char* property);

// The GType name of the device's class; empty for a null device.
std::string typeName(GstDevice* device);
// Whether the object's class declares a property of that name.
bool hasProperty(gpointer object, const char* name);

// ASCII case-blind; an empty `part` is never contained.
bool containsNoCase(std::string_view text, std::string_view part);

// The first audio source whose name contains the video device's name or is
// contained in it ("Capture HDMI" pairs with "Capture HDMI Audio"). Names of
// five bytes or fewer never pair: they match too much. Empty when none.
std::string pairedAudio(const std::string& videoName, const DeviceScan& scan);

}  // namespace tolvan::capture

// Small pieces the capture backends build heads with: the device's own
// element added to a pipeline, whether an element's enumerated property has
// a value, a watch on a capture element's "signal" property, and a link from
// a pad that may only appear once streaming starts.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>

namespace tolvan {
class ManagedPipeline;
}

namespace tolvan::capture {

// The element the device makes, under `name`, added to the pipeline's bin;
// null when the device makes none or the bin refuses it.
GstElement* addDeviceElement(ManagedPipeline& pipeline, GstDevice* device, const char* name);

// Whether the element has an enumerated property `property` with a value
// named `nick`.
bool hasEnumNick(GstElement* element, const char* property, const std::string& nick);

// Calls `callback` with the element's boolean "signal" property each time it
// changes, on the thread that changes it. An element without that property
// gets no watch and the callback is dropped. The callback lives as long as
// the element.
void watchSignalProperty(GstElement* element, std::function<void(bool)> callback);

// A head's signal watch over the element's "signal" property: holds the
// element and, given a callback, watches it as above.
std::function<void(std::function<void(bool)>)> signalWatchOf(GstElement* element);

// Links the element's pad `padName` to the downstream element's "sink" pad:
// now when the pad exists (the result is the link's), otherwise as soon as
// the element adds it (true now; a later failure is not reported, and a sink
// pad already linked is left alone).
bool linkPadWhenReady(GstElement* element, const std::string& padName, GstElement* downstream);

}  // namespace tolvan::capture

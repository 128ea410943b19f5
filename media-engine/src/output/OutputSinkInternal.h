// Small helpers the output's chain files share.
#pragma once

#include <gst/gst.h>

#include <string>

#include "capture/DeviceProperties.h"
#include "gst/ManagedPipeline.h"
#include "gst/PipelineError.h"

namespace tolvan::output_detail {

inline void setBoolIfPresent(GstElement* element, const char* property, bool value) {
  if (capture::hasProperty(element, property)) {
    g_object_set(element, property, value ? TRUE : FALSE, nullptr);
  }
}

// The factory that made the element; its type name when it has none (a bin
// a device put together).
inline std::string factoryName(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory ? GST_OBJECT_NAME(factory) : G_OBJECT_TYPE_NAME(element);
}

// A failure of the output's own making, reported against its sink.
inline PipelineError sinkError(const char* code, std::string message) {
  PipelineError error;
  error.code = code;
  error.message = std::move(message);
  error.element = "sink";
  error.recoverable = false;
  return error;
}

// A capsfilter `name` holding `caps` (taken over); null with the error
// filled when it can't be added.
GstElement* addCapsFilter(ManagedPipeline& pipeline, const char* name, GstCaps* caps,
                          PipelineError& error);

}  // namespace tolvan::output_detail

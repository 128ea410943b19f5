// One capture backend's head built into a fresh pipeline of its own, as an
// input pipeline would build it, and the elements it added looked up by
// name. The pipeline is never started unless a test does so.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "capture/CaptureBackend.h"
#include "gst/ManagedPipeline.h"

namespace tolvan::test {

struct HeadBuild {
  // Into a new pipeline each time; the last build's is dropped.
  bool build(const std::string& backend, const CaptureDevice& device, const CameraMode* mode,
             const CaptureOptions& options = {});
  // The pipeline's element of that name; null when it has none.
  GstElement* element(const char* name) const;

  std::unique_ptr<ManagedPipeline> pipeline;
  CaptureHead head;
  PipelineError error;
};

}  // namespace tolvan::test

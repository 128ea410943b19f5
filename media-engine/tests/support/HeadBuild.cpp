/*
 * Gives a test one capture backend's head in a pipeline of its own, each build starting from a new
 * pipeline, a blank head and a cleared error.
 */
#include "support/HeadBuild.h"

#include "capture/CaptureRegistry.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan::test {

bool HeadBuild::build(const std::string& backend, const CaptureDevice& device,
                      const CameraMode* mode, const CaptureOptions& options) {
  pipeline = std::make_unique<ManagedPipeline>("input:cam", "input", ManagedPipeline::Callbacks{});
  head = CaptureHead{};
  error = PipelineError{};
  const CaptureBackend* found = CaptureRegistry::backend(backend);
  if (!found) {
    error.message = "no backend " + backend;
    return false;
  }
  return found->build(*pipeline, gstreamer(), device, mode, options, head, error);
}

// Borrowed: don't use the pointer past the next build(), which drops the pipeline holding it.
GstElement* HeadBuild::element(const char* name) const {
  if (!pipeline) return nullptr;
  GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline->pipeline), name);
  if (found) gst_object_unref(found);  // the bin keeps it
  return found;
}

}  // namespace tolvan::test

// Turns a managed pipeline's five callbacks into the app's pipeline events:
// pipeline.stateChanged, pipeline.error, pipeline.warning, pipeline.stats and
// engine.restartRequired. The runtime's pipeline-callbacks factory is built
// on this.
#pragma once

#include <functional>
#include <string>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {

using EventSink = std::function<void(const std::string& event, Json data)>;

// `onRestartRequired` runs before engine.restartRequired is sent (the runtime
// records there that the process must end without tearing GStreamer down).
// Each call returns an independent set; none of the callbacks logs.
ManagedPipeline::Callbacks pipelineEventCallbacks(EventSink sink,
                                                  std::function<void()> onRestartRequired,
                                                  const std::string& pipelineId);

}  // namespace tolvan

/*
 * Names each lifecycle state through one switch. The results are string literals, so callers must
 * not free them.
 */
#include "gst/PipelineState.h"

namespace tolvan {

const char* toString(PipelineState state) {
  // Without a default case, compiler warnings can reveal an unnamed state.
  switch (state) {
    case PipelineState::CREATED: return "created";
    case PipelineState::INITIALIZING: return "initializing";
    case PipelineState::READY: return "ready";
    case PipelineState::PAUSED: return "paused";
    case PipelineState::PLAYING: return "playing";
    case PipelineState::STOPPING: return "stopping";
    case PipelineState::STOPPED: return "stopped";
    case PipelineState::ERROR: return "error";
  }
  return "created";
}

}  // namespace tolvan

// The lifecycle state of a managed pipeline as the app sees it.
#pragma once

#include <cstdint>

namespace tolvan {

enum class PipelineState : int32_t {
  CREATED = 0,       // constructed; nothing built yet
  INITIALIZING = 1,  // the owner is building the graph
  READY = 2,         // the pipeline itself reached READY
  PAUSED = 3,        // the pipeline itself reached PAUSED
  PLAYING = 4,       // the pipeline itself reached PLAYING
  STOPPING = 5,      // a stop is under way
  STOPPED = 6,
  ERROR = 7,         // failed; torn down in the background
};

// "created" for CREATED and for any value out of range.
const char* toString(PipelineState state);

}  // namespace tolvan

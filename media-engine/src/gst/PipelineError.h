// Why building or running a managed pipeline failed. Building codes
// ("ELEMENT_MISSING", "LINK_FAILED") are never recoverable; run-time codes
// ("STATE_CHANGE_FAILED", "STREAM_ERROR", "RESOURCE_ERROR", "CORE_ERROR",
// "LIBRARY_ERROR") are, since a retry of the same graph may succeed.
#pragma once

#include <string>

namespace tolvan {

struct PipelineError {
  std::string code;
  std::string message;  // for the user
  std::string element;  // GStreamer name of the element concerned; empty when none
  std::string path;     // that element's path in the pipeline; empty when none
  std::string debug;    // GStreamer's debug text; empty when none
  bool recoverable = false;
};

}  // namespace tolvan

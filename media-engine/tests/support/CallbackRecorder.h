// Records everything a managed pipeline reports through its callbacks.
#pragma once

#include <string>
#include <vector>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"

namespace tolvan::test {

class CallbackRecorder {
 public:
  struct Transition {
    PipelineState state;
    PipelineState previous;
    std::string reason;
  };

  // Callbacks that append to this recorder, which must outlive them.
  ManagedPipeline::Callbacks callbacks();

  // The new states in order, by name.
  std::vector<std::string> stateNames() const;
  bool reached(PipelineState state) const;

  std::vector<Transition> transitions;
  std::vector<PipelineError> errors;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<Json> stats;
  std::vector<std::string> restartRequests;
  // Callback names in call order ("state", "error", "warning", "stats", "restart").
  std::vector<std::string> order;
};

}  // namespace tolvan::test

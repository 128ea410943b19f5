// Records everything a managed pipeline reports through its callbacks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"

namespace tolvan::test {

class CallbackRecorder {
 public:
  CallbackRecorder() = default;
  ~CallbackRecorder();
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;

  struct Transition {
    PipelineState state;
    PipelineState previous;
    std::string reason;
  };

  // Callbacks that append to this recorder. Once it is gone they record
  // nothing: a pipeline stuck in its teardown reports that it needs a
  // restart when its deadline passes, which may be after the test that
  // made it has ended.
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

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::test

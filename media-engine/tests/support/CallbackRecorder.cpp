#include "support/CallbackRecorder.h"

#include <algorithm>

namespace tolvan::test {

ManagedPipeline::Callbacks CallbackRecorder::callbacks() {
  ManagedPipeline::Callbacks c;
  c.onStateChanged = [this](PipelineState state, PipelineState previous,
                            const std::string& reason) {
    transitions.push_back({state, previous, reason});
    order.push_back("state");
  };
  c.onError = [this](const PipelineError& error) {
    errors.push_back(error);
    order.push_back("error");
  };
  c.onWarning = [this](const std::string& element, const std::string& message) {
    warnings.emplace_back(element, message);
    order.push_back("warning");
  };
  c.onStats = [this](const Json& record) {
    stats.push_back(record);
    order.push_back("stats");
  };
  c.onRestartRequired = [this](const std::string& message) {
    restartRequests.push_back(message);
    order.push_back("restart");
  };
  return c;
}

std::vector<std::string> CallbackRecorder::stateNames() const {
  std::vector<std::string> names;
  for (const auto& t : transitions) names.push_back(toString(t.state));
  return names;
}

bool CallbackRecorder::reached(PipelineState state) const {
  return std::any_of(transitions.begin(), transitions.end(),
                     [state](const Transition& t) { return t.state == state; });
}

}  // namespace tolvan::test

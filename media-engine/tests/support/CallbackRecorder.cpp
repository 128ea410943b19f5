/*
 * Hands out callbacks that append each report to a list of its kind and its name to one common
 * order list, so tests can check both contents and sequence. The callbacks may outlive the
 * recorder, so they share a flag with it that tells them when to stop.
 */
#include "support/CallbackRecorder.h"

#include <algorithm>

namespace tolvan::test {

CallbackRecorder::~CallbackRecorder() { *alive_ = false; }

ManagedPipeline::Callbacks CallbackRecorder::callbacks() {
  // Called on the main loop, where the recorder is destroyed too.
  const std::weak_ptr<bool> alive = alive_;
  // True once the flag is false or freed. The weak pointer keeps the callbacks from holding the
  // flag alive.
  const auto gone = [alive] {
    const auto flag = alive.lock();
    return !flag || !*flag;
  };
  ManagedPipeline::Callbacks c;
  c.onStateChanged = [this, gone](PipelineState state, PipelineState previous,
                                  const std::string& reason) {
    // Has to come before any member is touched, because this may dangle by then.
    if (gone()) return;
    transitions.push_back({state, previous, reason});
    order.push_back("state");
  };
  c.onError = [this, gone](const PipelineError& error) {
    if (gone()) return;
    errors.push_back(error);
    order.push_back("error");
  };
  c.onWarning = [this, gone](const std::string& element, const std::string& message) {
    if (gone()) return;
    warnings.emplace_back(element, message);
    order.push_back("warning");
  };
  c.onStats = [this, gone](const Json& record) {
    if (gone()) return;
    stats.push_back(record);
    order.push_back("stats");
  };
  c.onRestartRequired = [this, gone](const std::string& message) {
    if (gone()) return;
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

// Searches the whole history, so a state already left again still counts.
bool CallbackRecorder::reached(PipelineState state) const {
  return std::any_of(transitions.begin(), transitions.end(),
                     [state](const Transition& t) { return t.state == state; });
}

}  // namespace tolvan::test

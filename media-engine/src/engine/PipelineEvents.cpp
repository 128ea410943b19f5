/*
 * Builds the callbacks a managed pipeline reports through: each packs its arguments into JSON and
 * hands them to the event sink under a fixed event name. Each lambda holds its own copy of the
 * sink, and of the pipeline id where it has to add one, so the set stays usable after the function
 * has returned. With an empty sink nothing is sent.
 */
#include "engine/PipelineEvents.h"

#include <memory>
#include <utility>

namespace tolvan {

ManagedPipeline::Callbacks pipelineEventCallbacks(EventSink sink,
                                                  std::function<void()> onRestartRequired,
                                                  const std::string& pipelineId) {
  ManagedPipeline::Callbacks callbacks;
  callbacks.onStateChanged = [sink, pipelineId](PipelineState state, PipelineState previous,
                                                const std::string& reason) {
    if (!sink) return;
    // An empty reason goes out as JSON null, so the receiver can tell a missing reason from a
    // text.
    sink("pipeline.stateChanged", Json{{"pipelineId", pipelineId},
                                       {"state", toString(state)},
                                       {"previous", toString(previous)},
                                       {"reason", reason.empty() ? Json(nullptr) : Json(reason)}});
  };
  callbacks.onError = [sink, pipelineId](const PipelineError& error) {
    if (!sink) return;
    sink("pipeline.error", Json{{"pipelineId", pipelineId},
                                {"code", error.code},
                                {"message", error.message},
                                {"element", error.element},
                                {"debug", error.debug},
                                {"recoverable", error.recoverable}});
  };
  callbacks.onWarning = [sink, pipelineId](const std::string& element,
                                           const std::string& message) {
    if (!sink) return;
    sink("pipeline.warning",
         Json{{"pipelineId", pipelineId}, {"element", element}, {"message", message}});
  };
  // The record names its pipeline itself.
  callbacks.onStats = [sink](const Json& stats) {
    if (sink) sink("pipeline.stats", stats);
  };
  callbacks.onRestartRequired = [sink, onRestartRequired = std::move(onRestartRequired),
                                 pipelineId](const std::string& message) {
    // The hook and the sink are tested separately, so the restart is recorded even when there is
    // no sink to announce it.
    if (onRestartRequired) onRestartRequired();
    if (sink) sink("engine.restartRequired", Json{{"reason", message}, {"pipelineId", pipelineId}});
  };
  return callbacks;
}

}  // namespace tolvan

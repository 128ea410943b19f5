// The input lifecycle: taking inputs in, their states, opening, failing,
// retrying and retiring their pipelines.
#include "production/ProductionEngine.h"

#include "core/Log.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

void ProductionEngine::addInput(std::unique_ptr<Input> owned) {
  if (!owned) return;
  owned->frameBridge = std::make_shared<FrameBridge>();
  // Screen, NDI and mirror sources may fall silent; the watchdog repeats
  // their last frame.
  const int32_t kind = owned->source.kind;
  owned->frameBridge->keepLastFrame.store(kind == 4 || kind == 5 || kind == 7);
  owned->number = nextInputNumber_++;
  inputs_.push_back(std::move(owned));
  Input& input = *inputs_.back();
  setInputState(input, "starting", "");
  if (production_) {
    if (chosenBackend_ && !input.pipeline && !input.retiring && input.retryTimer == 0 &&
        !input.scanning) {
      startInput(input);
    }
    return;
  }
  if (productionRetryTimer_ != 0) return;
  if (!retiringProductions_.empty()) {
    rebuildPending_ = true;
  } else {
    buildProduction();
  }
}

void ProductionEngine::setInputState(Input& input, const std::string& state,
                                     const std::string& error,
                                     std::optional<int32_t> retryDelayMs) {
  if (state == input.state && error == input.error && !retryDelayMs) return;
  const bool wasLive = input.state == "live";
  input.state = state;
  input.error = error;
  Json data = {{"inputId", input.id},
               {"state", state},
               {"error", error.empty() ? Json(nullptr) : Json(error)}};
  if (retryDelayMs) data["retryInMs"] = *retryDelayMs;
  if (eventSink_) eventSink_("input.stateChanged", std::move(data));
  if (wasLive != (state == "live")) applyAlphas();
}

void ProductionEngine::startInput(Input&) {
  // Opening an input's own pipeline is not offered yet.
}

void ProductionEngine::retireInputPipeline(Input& input, const std::string&, bool removing) {
  if (!input.pipeline) return;
  auto record = std::make_unique<RetiringInput>();
  record->inputId = input.id;
  record->pipeline = std::move(input.pipeline);
  record->removing = removing;
  retiringInputs_.push_back(std::move(record));
}

void ProductionEngine::failInput(Input&, const std::string&) {
  // Retrying a failed input is not offered yet.
}

void ProductionEngine::checkInputs() {
  // No input runs a pipeline of its own yet, so there is nothing to watch.
}

}  // namespace tolvan

// The input lifecycle: taking inputs in, their states, opening their
// pipelines, retiring pipelines without blocking, reopening and removing.
// Nothing here waits: a pipeline that must go is stopped in the background
// and its input is started again only once that stop has completed.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "production/Placement.h"
#include "production/ProductionInternal.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {

using namespace production_detail;

void ProductionEngine::addInput(std::unique_ptr<Input> owned) {
  if (!owned) return;
  owned->frameBridge = std::make_shared<FrameBridge>(clock_.steadyNs);
  // Screen, NDI and mirror sources may fall silent; the watchdog repeats
  // their last frame. A paused file sends none either: a rebuilt production
  // pipeline shows the one it kept.
  const int32_t kind = owned->source.kind;
  owned->frameBridge->keepLastFrame.store(kind == InputSource::kScreen ||
                                          kind == InputSource::kNdi ||
                                          kind == InputSource::kMirror || kind == InputSource::kFile);
  owned->number = nextInputNumber_++;
  inputs_.push_back(std::move(owned));
  Input& input = *inputs_.back();
  // A new record already holds "starting": its first event says "live" or
  // why it failed.
  setInputState(input, "starting", "");
  const std::string id = input.id;
  if (production_) {
    maybeStartInput(input);
  } else if (productionRetryTimer_ != 0) {
    // The retry builds production and starts the input then.
  } else if (!retiringProductions_.empty()) {
    rebuildPending_ = true;
  } else {
    buildProduction();
  }
  tellInputAddedOrRemoved(id);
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
               {"error", error.empty() ? Json(nullptr) : Json(error)},
               {"device", input.source.deviceJson()},
               {"mode", input.source.sourceMode.toJson()},
               {"convertedTo", convertJson(input.source)}};
  if (retryDelayMs) data["retryInMs"] = *retryDelayMs;
  if (eventSink_) eventSink_("input.stateChanged", std::move(data));
  if (wasLive != (state == "live")) applyAlphas();
}

bool ProductionEngine::canStartInput(const Input& input) const {
  return production_ && chosenBackend_ && !input.pipeline && !input.retiring &&
         input.retryTimer == 0 && !input.scanning;
}

void ProductionEngine::maybeStartInput(Input& input) {
  if (canStartInput(input)) startInput(input);
}

void ProductionEngine::openInput(Input& input) {
  const int32_t kind = input.source.kind;
  input.signal.reset();
  // These sources report their signal; one that is absent is not failed for
  // missing pictures.
  if (kind == InputSource::kNdi || kind == InputSource::kNetwork || kind == InputSource::kMirror) {
    input.signal = false;
  }

  PipelineError error;
  if (!attachBranch(input, true, error)) {
    detachBranch(input);
    scheduleRetry(input, "Program couldn't take this input (" + error.message + ")");
    return;
  }

  auto pipeline = std::make_unique<InputPipeline>(input.id, input.source, *chosenBackend_, runtime_,
                                                  surfaces_, input.frameBridge, input.audioBridge);
  const auto [width, height] = sizeOf(input);
  const Placement placement = placeInput(input.look, format_, width, height, false, nullptr);
  pipeline->setCrop(placement.crop.left, placement.crop.right, placement.crop.top,
                    placement.crop.bottom);
  pipeline->setLook(input.processing);
  if (input.cue) {
    // Asked while no pipeline ran: sought as the file opens.
    if (input.cue->atMs) {
      pipeline->playAt(input.cue->positionNs, *input.cue->atMs, clock_.epochMs());
    } else {
      pipeline->seek(input.cue->positionNs);
    }
  }

  ManagedPipeline::Callbacks callbacks =
      callbacksFactory_ ? callbacksFactory_("input:" + input.id) : ManagedPipeline::Callbacks{};
  if (pipeline->start(std::move(callbacks), inputEvents(input.id), error)) {
    input.pipeline = std::move(pipeline);
    // Now the pipeline's: a later one never replays it.
    input.cue.reset();
    input.openedAtNs = clock_.steadyNs();
    setInputState(input, "starting", "");
    return;
  }

  pipeline.reset();
  detachBranch(input);
  Json record = sourceDiagnostics(input.id, input.source);
  record["result"] = "start-failed";
  record["stage"] = error.code == "STATE_CHANGE_FAILED" ? "device-open" : "pipeline-creation";
  record["error"] = {{"code", error.code},
                     {"element", error.element},
                     {"message", error.message},
                     {"debug", error.debug}};
  log::warning(Subsystem::INPUT, "Source pipeline " + dumpJson(record));

  std::string prefix;
  switch (kind) {
    case InputSource::kCapture:
      prefix = "Couldn't open \"" + input.source.device.name + "\"";
      break;
    case InputSource::kTestSignal:
      prefix = "Couldn't start the test signal";
      break;
    case InputSource::kMirror:
      prefix = "Couldn't start the virtual input of " + input.source.mirrorSourceId;
      break;
    case InputSource::kShared:
      prefix = "Couldn't open the graphic " + input.source.deviceJson().value("name", std::string());
      break;
    default:
      prefix = "Couldn't open " + input.source.deviceJson().value("name", std::string());
      break;
  }
  scheduleRetry(input, prefix + ": " + error.message);
}

void ProductionEngine::retireInputPipeline(Input& input, const std::string& reason, bool removing) {
  detachBranch(input);
  if (!input.pipeline) return;
  auto owned = std::make_unique<RetiringInput>();
  owned->inputId = input.id;
  owned->inputNumber = input.number;
  owned->pipeline = std::move(input.pipeline);
  owned->removing = removing;
  input.retiring = true;
  RetiringInput* record = owned.get();
  retiringInputs_.push_back(std::move(owned));

  record->pipeline->stopAsync(reason, [this, alive = std::weak_ptr<bool>(alive_), record](bool) {
    postToMainLoop([this, alive, record] {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      auto it = std::find_if(retiringInputs_.begin(), retiringInputs_.end(),
                             [record](const auto& entry) { return entry.get() == record; });
      if (it == retiringInputs_.end()) return;
      const std::string id = (*it)->inputId;
      const int32_t number = (*it)->inputNumber;
      const bool wasRemoving = (*it)->removing;
      retiringInputs_.erase(it);  // destroys the stopped pipeline
      if (Input* owner = find(id)) {
        if (owner->number != number) return;  // a later input under the same id
        owner->retiring = false;
        maybeStartInput(*owner);
      } else if (wasRemoving) {
        surfaces_.destroy("thumbnail:" + id);
      }
    });
  });
}

void ProductionEngine::reopenInput(Input& input, const std::string& reason) {
  log::info(Subsystem::INPUT, "Input " + input.id + ": " + reason + " — reopening");
  input.retryAttempt = 0;
  ++input.restarts;
  if (input.retryTimer) g_source_remove(input.retryTimer);
  input.retryTimer = 0;
  if (input.pipeline) retireInputPipeline(input, reason, false);
  setInputState(input, "starting", "");
  // While an old pipeline still stops this does nothing: its completion
  // starts the input.
  maybeStartInput(input);
}

bool ProductionEngine::refreshInput(const std::string& id) {
  Input* input = find(id);
  if (!input) return false;
  reopenInput(*input, "refreshed by the operator");
  return true;
}

bool ProductionEngine::removeInput(const std::string& requested) {
  // A copy: the caller's string may be the record's own id, which goes with
  // the record.
  const std::string id = requested;
  const auto it = std::find_if(inputs_.begin(), inputs_.end(),
                               [&id](const auto& input) { return input->id == id; });
  if (it == inputs_.end()) return false;
  Input& input = **it;
  if (input.retryTimer) g_source_remove(input.retryTimer);
  input.retryTimer = 0;
  cancelTimed(input.gainTimer);
  cancelTimed(input.playbackTimer);

  const bool hadPipeline = input.pipeline != nullptr;
  retireInputPipeline(input, "input removed", true);
  if (!hadPipeline) {
    // Its surface goes once the last of its stops completes, or now.
    bool stopping = false;
    for (auto& record : retiringInputs_) {
      if (record->inputId != id) continue;
      record->removing = true;
      stopping = true;
    }
    if (!stopping) surfaces_.destroy("thumbnail:" + id);
  }
  inputs_.erase(it);

  // Preview and Program then have no input, and show none: their layers go
  // with the selection, so an input added later under this id is not drawn
  // there until it is chosen again.
  if (previewInputId_ == id) {
    previewInputId_.reset();
    previewLayers_.clear();
  }
  if (programInputId_ == id) {
    programInputId_.reset();
    programLayers_.clear();
    portraitLayers_.clear();
  }
  if (eventSink_) {
    eventSink_("input.stateChanged",
               Json{{"inputId", id}, {"state", "removed"}, {"error", nullptr}});
  }

  if (!inputs_.empty() || keepAliveHeld_) {
    applyAlphas();
  } else {
    rebuildPending_ = false;
    if (productionRetryTimer_) g_source_remove(productionRetryTimer_);
    productionRetryTimer_ = 0;
    retireProduction("no native inputs left");
  }
  tellInputAddedOrRemoved(id);
  return true;
}

void ProductionEngine::tellInputAddedOrRemoved(const std::string& id) {
  followMirrored(id);
  if (inputAddedOrRemoved) inputAddedOrRemoved(id);
}

}  // namespace tolvan

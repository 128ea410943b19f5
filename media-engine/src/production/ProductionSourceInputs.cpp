// Adding screen, NDI and mirror inputs. A screen or NDI input of the same
// kind can be re-targeted in place: it keeps its record, look and sound,
// takes the new configuration and is opened again.
#include "production/ProductionEngine.h"

#include "audio/AudioBridge.h"
#include "core/Log.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {

bool ProductionEngine::addScreen(const std::string& id, const ScreenConfig& config,
                                 std::string& error, bool replace) {
  const std::string what = config.name + " (" + config.kind + ")";
  if (Input* existing = find(id)) {
    if (!replace || existing->source.kind != InputSource::kScreen) {
      error = "Input " + id + " already exists";
      return false;
    }
    existing->source.screen = config;
    log::info(Subsystem::INPUT, "Screen capture " + id + " now captures " + what);
    refreshInput(id);
    return true;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kScreen;
  input->source.screen = config;
  log::info(Subsystem::INPUT, "Screen capture " + id + ": " + what);
  addInput(std::move(input));
  return true;
}

bool ProductionEngine::addNdi(const std::string& id, const NdiConfig& config, std::string& error,
                              bool replace) {
  if (Input* existing = find(id)) {
    if (!replace || existing->source.kind != InputSource::kNdi) {
      error = "Input " + id + " already exists";
      return false;
    }
    // A re-targeted receiver keeps its sound bridge; NDI was usable when it
    // was added and is not asked again.
    existing->source.ndi = config;
    log::info(Subsystem::INPUT, "NDI " + id + " now receives " + config.name);
    refreshInput(id);
    return true;
  }
  const std::string unavailable = runtime_.ndiUnavailable(false);
  if (!unavailable.empty()) {
    error = unavailable;
    return false;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kNdi;
  input->source.ndi = config;
  // NDI carries sound.
  input->audioBridge = std::make_shared<AudioBridge>();
  log::info(Subsystem::INPUT, "NDI " + id + ": " + config.name);
  addInput(std::move(input));
  return true;
}

bool ProductionEngine::addMirror(const std::string& id, const std::string& sourceId,
                                 std::string& error) {
  if (hasInput(id)) {
    error = "Input " + id + " already exists";
    return false;
  }
  if (!hasInput(sourceId)) {
    error = "No input " + sourceId + " to make a virtual input of";
    return false;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kMirror;
  // Its frames are taken when it starts (takeMirrored), from the input then
  // under that id.
  input->source.mirrorSourceId = sourceId;
  log::info(Subsystem::INPUT, "Virtual input " + id + " of " + sourceId);
  addInput(std::move(input));
  return true;
}

bool ProductionEngine::takeMirrored(Input& mirror) {
  const std::string& sourceId = mirror.source.mirrorSourceId;
  mirror.source.mirrorTap = inputSourceTap(sourceId);
  if (mirror.source.mirrorTap) return true;
  // No retry: the input that takes the id again starts it (followMirrored).
  setInputState(mirror, "error",
                "Input " + sourceId + " was removed — the virtual input shows nothing until an "
                "input " + sourceId + " is added");
  return false;
}

void ProductionEngine::followMirrored(const std::string& sourceId) {
  for (auto& owned : inputs_) {
    Input& mirror = *owned;
    if (mirror.source.kind != InputSource::kMirror || mirror.source.mirrorSourceId != sourceId) {
      continue;
    }
    // Its pipeline repeats frames that will never come again: it goes, and
    // a new one takes the new input's frames.
    if (mirror.retryTimer) g_source_remove(mirror.retryTimer);
    mirror.retryTimer = 0;
    mirror.retryAttempt = 0;
    if (mirror.pipeline) {
      retireInputPipeline(
          mirror, "input " + sourceId + (hasInput(sourceId) ? " was added again" : " was removed"),
          false);
    }
    if (!takeMirrored(mirror)) continue;
    setInputState(mirror, "starting", "");
    // While its old pipeline still stops, that stop's end starts it.
    maybeStartInput(mirror);
  }
}

}  // namespace tolvan

/*
 * Keeps scenes by id and builds each one's pipeline, again and again if need be, until it runs.
 * `set` drops the old pipeline and calls `build`; a failed start, or a failure while running, puts
 * the scene in "error" and arms a timer that calls `build` once more. Timers and failure callbacks
 * carry the scene's id and a weak flag instead of a scene pointer, so they do nothing once the
 * scene or this object is gone. The map has no lock: it relies on the main loop, where the timers
 * and failures arrive.
 */
#include "production/Scenes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/Log.h"
#include "production/ProductionEngine.h"

namespace tolvan {
namespace {

constexpr const char* kKeepAliveKey = "scenes";
constexpr const char* kStateEvent = "scene.stateChanged";

// What a build timer holds.
struct BuildTimer {
  // Used only after `alive` was found true, since the timer's data doesn't keep the object alive.
  Scenes* scenes;
  std::weak_ptr<bool> alive;
  std::string id;
};

// Whole seconds, cut off: 2000 ms reads "2 s", and 1500 ms reads "1 s".
std::string retrySuffix(uint32_t delayMs) {
  return " — trying again in " + std::to_string(delayMs / 1000) + " s";
}

}  // namespace

Scenes::Scenes(ProductionEngine& production, EventSink eventSink, CallbacksFactory callbacksFactory)
    : production_(production),
      eventSink_(std::move(eventSink)),
      callbacksFactory_(std::move(callbacksFactory)) {}

Scenes::~Scenes() {
  *alive_ = false;
  // The flag falls first, so a failure reported during the teardown no longer reaches
  // `onPipelineFailed`.
  stopAll();
}

void Scenes::set(const std::string& id, SceneSpec spec) {
  // A known id keeps its Scene and so its tap: whoever holds the tap stays connected across a new
  // spec.
  std::unique_ptr<Scene>& slot = scenes_[id];
  if (!slot) {
    slot = std::make_unique<Scene>();
    slot->id = id;
  }
  Scene& scene = *slot;
  scene.spec = std::move(spec);
  // One key per scene, such as "scenes:a", so that `remove` clears this scene's sizes and leaves
  // the others'.
  production_.setDrawnElsewhere(kKeepAliveKey + (":" + id), sceneInputSizes(scene.spec));
  scene.retries = 0;
  if (scene.buildTimer) g_source_remove(scene.buildTimer);
  scene.buildTimer = 0;
  if (scene.pipeline) {
    // Stopped before the new one is built, as both feed the same tap.
    scene.pipeline->stop();
    scene.pipeline.reset();
  }
  production_.setKeepAlive(kKeepAliveKey, true);
  build(scene);
}

bool Scenes::remove(const std::string& id) {
  const auto found = scenes_.find(id);
  if (found == scenes_.end()) return false;
  Scene& scene = *found->second;
  if (scene.buildTimer) g_source_remove(scene.buildTimer);
  scene.buildTimer = 0;
  if (scene.pipeline) scene.pipeline->stop();
  // `scene` dangles from here on; what follows uses `id` alone.
  scenes_.erase(found);
  production_.setDrawnElsewhere(kKeepAliveKey + (":" + id), {});
  if (eventSink_) eventSink_(kStateEvent, {{"sceneId", id}, {"state", "removed"}, {"error", nullptr}});
  // The key is shared by all scenes, so it is given up only with the last one.
  if (scenes_.empty()) production_.setKeepAlive(kKeepAliveKey, false);
  return true;
}

std::shared_ptr<MediaTap> Scenes::tap(const std::string& id) const {
  const Scene* scene = find(id);
  return scene ? scene->tap : nullptr;
}

std::optional<std::pair<int32_t, int32_t>> Scenes::size(const std::string& id) const {
  const Scene* scene = find(id);
  if (!scene) return std::nullopt;
  return std::make_pair(scene->spec.width, scene->spec.height);
}

const Scenes::Scene* Scenes::find(const std::string& id) const {
  const auto found = scenes_.find(id);
  return found == scenes_.end() ? nullptr : found->second.get();
}

Json Scenes::describe() const {
  Json scenes = Json::array();
  for (const auto& [id, scene] : scenes_) {
    Json entry = {{"sceneId", id},
                  {"state", scene->state},
                  {"error", scene->error.empty() ? Json(nullptr) : Json(scene->error)},
                  {"width", scene->spec.width},
                  {"height", scene->spec.height},
                  {"fps", scene->spec.fps}};
    // Adds the pipeline's own keys; a scene waiting for its next build goes without them.
    if (scene->pipeline) entry.update(scene->pipeline->describe());
    scenes.push_back(std::move(entry));
  }
  return {{"scenes", std::move(scenes)}};
}

void Scenes::stopAll() {
  for (auto& [id, scene] : scenes_) {
    if (scene->buildTimer) g_source_remove(scene->buildTimer);
    scene->buildTimer = 0;
    if (scene->pipeline) scene->pipeline->stop();
    scene->pipeline.reset();
  }
  scenes_.clear();
}

void Scenes::build(Scene& scene) {
  // A timer that led here ends by itself. Its id must not stay behind, or a later g_source_remove
  // would name a source that no longer exists.
  scene.buildTimer = 0;
  const std::optional<CompositionBackend>& backend = production_.compositionBackend();
  if (!backend) {
    // Production is not up yet (the keep-alive key is building it): look
    // again shortly, without a state change.
    scheduleBuild(scene, kProductionWaitMs);
    return;
  }
  // Resolved here, and again whenever an input of a layer's id comes or
  // goes (followInput).
  std::vector<std::shared_ptr<MediaTap>> sources;
  sources.reserve(scene.spec.layers.size());
  for (const SceneLayerSpec& layer : scene.spec.layers) {
    // An input that doesn't exist still takes its place in the list, because layers and sources
    // are matched by index.
    sources.push_back(layer.source == "program"   ? production_.programTap()
                      : layer.source == "preview" ? production_.previewTap()
                                                  : production_.inputTap(layer.inputId));
  }
  auto pipeline = std::make_unique<ScenePipeline>(
      scene.id, scene.spec, *backend, std::move(sources), scene.tap, callbacksFactory_,
      [this, alive = std::weak_ptr<bool>(alive_), id = scene.id](const std::string& message) {
        const auto flag = alive.lock();
        if (flag && *flag) onPipelineFailed(id, message);
      });
  std::string error;
  // On failure the new pipeline dies with this scope and scene.pipeline stays null. The delay is
  // taken before the state is set because the message names it.
  if (!pipeline->start(error)) {
    const uint32_t delay = takeRetryDelay(scene);
    setState(scene, "error", "Couldn't start the scene: " + error + retrySuffix(delay));
    scheduleBuild(scene, delay);
    return;
  }
  // Stored before `setRunning`, which asks it for the missing inputs.
  scene.pipeline = std::move(pipeline);
  log::info(Subsystem::ENGINE, "Scene " + scene.id + ": " +
                                   std::to_string(scene.spec.layers.size()) + " layers at " +
                                   std::to_string(scene.spec.width) + "x" +
                                   std::to_string(scene.spec.height) + "@" +
                                   std::to_string(scene.spec.fps) + " on " + backend->id);
  setRunning(scene);
}

void Scenes::followInput(const std::string& inputId) {
  for (auto& [id, scene] : scenes_) {
    if (!scene->pipeline) continue;  // its next build looks the input up
    scene->pipeline->follow(inputId, production_.inputTap(inputId));
    // The list of missing inputs may have changed; `setState` drops the call if the text is the
    // same.
    if (scene->state == "running") setRunning(*scene);
  }
}

// A missing input doesn't stop a scene: it stays "running", and the error text says what it lacks,
// as in "No inputs a, b".
void Scenes::setRunning(Scene& scene) {
  const std::vector<std::string> missing =
      scene.pipeline ? scene.pipeline->missingInputs() : std::vector<std::string>{};
  std::string error;
  if (missing.size() == 1) {
    error = "No input " + missing[0] + " — the scene shows nothing of it until an input " +
            missing[0] + " is added";
  } else if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    error = "No inputs " + names +
            " — the scene shows nothing of them until inputs of those ids are added";
  }
  setState(scene, "running", error);
}

void Scenes::onPipelineFailed(const std::string& id, const std::string& message) {
  const auto found = scenes_.find(id);
  if (found == scenes_.end()) return;
  Scene& scene = *found->second;
  if (scene.pipeline) {
    scene.pipeline->stop();
    scene.pipeline.reset();
  }
  const uint32_t delay = takeRetryDelay(scene);
  setState(scene, "error", message + retrySuffix(delay));
  scheduleBuild(scene, delay);
}

uint32_t Scenes::takeRetryDelay(Scene& scene) {
  // Past the end of the table the last delay repeats: with three entries, retries 0, 1, 2, 3 would
  // pick 0, 1, 2, 2.
  const size_t index = std::min<size_t>(static_cast<size_t>(std::max(scene.retries, 0)),
                                        kRetryDelaysMs.size() - 1);
  ++scene.retries;
  return kRetryDelaysMs[index];
}

// A scene has one build timer at most. GLib calls the last argument when the source goes, fired or
// removed, which frees the BuildTimer either way.
void Scenes::scheduleBuild(Scene& scene, uint32_t delayMs) {
  if (scene.buildTimer) g_source_remove(scene.buildTimer);
  scene.buildTimer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, delayMs, onBuildTimer,
      new BuildTimer{this, std::weak_ptr<bool>(alive_), scene.id},
      [](gpointer data) { delete static_cast<BuildTimer*>(data); });
}

gboolean Scenes::onBuildTimer(gpointer data) {
  const auto& timer = *static_cast<BuildTimer*>(data);
  const auto flag = timer.alive.lock();
  // Checked before timer.scenes is touched. The timer fires once; another try is a new timer,
  // armed by `build`.
  if (!flag || !*flag) return G_SOURCE_REMOVE;
  const auto found = timer.scenes->scenes_.find(timer.id);
  if (found != timer.scenes->scenes_.end()) timer.scenes->build(*found->second);
  return G_SOURCE_REMOVE;
}

void Scenes::setState(Scene& scene, const std::string& state, const std::string& error) {
  // Listeners hear of changes only. The fields are set before the event goes out, so a listener
  // that calls `describe` sees the new state.
  if (scene.state == state && scene.error == error) return;
  scene.state = state;
  scene.error = error;
  if (eventSink_) {
    eventSink_(kStateEvent, {{"sceneId", scene.id},
                             {"state", state},
                             {"error", error.empty() ? Json(nullptr) : Json(error)}});
  }
}

}  // namespace tolvan

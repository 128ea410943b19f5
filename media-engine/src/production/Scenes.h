// The scenes: further composed pictures beside Preview and Program, each on
// a pipeline of its own (ScenePipeline) and published on a tap that outlives
// every rebuild, so that recordings, outputs and frame surfaces taking it
// stay attached. Scenes are built on the production engine's composition
// backend, rebuilt after failures with growing delays, reported with
// "scene.stateChanged", and keep the production engine's pictures alive
// while any exists. Main loop only; timers and posted jobs hold a weak
// reference to the alive flag.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "production/ScenePipeline.h"
#include "production/SceneSpec.h"

namespace tolvan {

class ProductionEngine;

class Scenes {
 public:
  using EventSink = std::function<void(const char* event, Json data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  // Waits before the 1st, 2nd, 3rd and every later rebuild after a failure.
  static constexpr std::array<uint32_t, 4> kRetryDelaysMs{1000, 2000, 5000, 10000};
  // How often a build looks again for a running production pipeline.
  static constexpr uint32_t kProductionWaitMs = 100;

  struct Scene {
    std::string id;
    SceneSpec spec;
    std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
    std::unique_ptr<ScenePipeline> pipeline;  // null while none runs
    std::string state = "starting";           // "starting", "running" or "error"
    std::string error;
    int32_t retries = 0;  // failures since the last set
    guint buildTimer = 0;
  };

  Scenes(ProductionEngine& production, EventSink eventSink, CallbacksFactory callbacksFactory);
  ~Scenes();
  Scenes(const Scenes&) = delete;
  Scenes& operator=(const Scenes&) = delete;

  // Creates the scene or replaces its spec, and builds it.
  void set(const std::string& id, SceneSpec spec);
  // False when no scene has the id.
  bool remove(const std::string& id);
  // Null when no scene has the id.
  std::shared_ptr<MediaTap> tap(const std::string& id) const;
  // (width, height); none when no scene has the id.
  std::optional<std::pair<int32_t, int32_t>> size(const std::string& id) const;
  // {"scenes": [...]}, in id order.
  Json describe() const;
  // Stops and drops every scene without events; the keep-alive key stays.
  void stopAll();
  // An input of that id was added or removed: the running scenes' layers of
  // it take its frames now, or show nothing, and their scenes say so.
  void followInput(const std::string& inputId);

  const Scene* find(const std::string& id) const;

 private:
  void build(Scene& scene);
  void scheduleBuild(Scene& scene, uint32_t delayMs);
  void setState(Scene& scene, const std::string& state, const std::string& error);
  // "running", with the inputs its layers miss as the error, if any.
  void setRunning(Scene& scene);
  void onPipelineFailed(const std::string& id, const std::string& message);
  // The wait before the next rebuild, counting this failure.
  uint32_t takeRetryDelay(Scene& scene);
  static gboolean onBuildTimer(gpointer data);

  ProductionEngine& production_;
  EventSink eventSink_;
  CallbacksFactory callbacksFactory_;
  std::map<std::string, std::unique_ptr<Scene>> scenes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

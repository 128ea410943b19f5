// Every recording and stream of the engine, by id (one id space for both).
// A start is checked, then Program and the program mix are kept built (the
// keep-alive key "recordings") while anything records; the start waits up to
// 3 s for Program, plans the video encoders and builds one `Recorder`, and
// answers through its callback. Statistics of all recorders go to the app
// once a second; a finished recorder is reported once more and removed, and
// 5 s after the last one Program and the mix are let go. At shutdown every
// recorder is finished within one shared budget of 2.5 s.
//
// The files: RecordingManager.cpp (control, statistics, finishing),
// RecordingManagerStart.cpp (starting).
//
// Everything runs on the main loop. Retries, finished notices and their jobs
// hold a weak reference to the alive flag; the two timers carry the bare
// manager and are removed by `finishAll` and the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "output/Recorder.h"
#include "output/RecordingSpec.h"

namespace tolvan {

class AudioMixer;
class CapabilityManager;
class GStreamerRuntime;
class ProductionEngine;
class Scenes;

class RecordingManager {
 public:
  struct StartError {
    std::string code;     // empty on success
    std::string message;  // empty on success
    bool recoverable = false;
  };
  // (success, the recorder's description or null, the error or an empty one)
  using StartCallback = std::function<void(bool ok, Json result, StartError error)>;
  using EventSink = std::function<void(const char* event, Json data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  // The keep-alive key of all recordings, on production and on the mixer.
  static constexpr const char* kKeepAliveKey = "recordings";
  static constexpr auto kProgramWait = std::chrono::seconds(3);
  static constexpr unsigned kProgramRetryMs = 50;
  static constexpr unsigned kStatsIntervalMs = 1000;
  static constexpr unsigned kReleaseDelayMs = 5000;
  static constexpr int kShutdownBudgetMs = 2500;
  static constexpr int kShutdownMinimumMs = 100;

  RecordingManager(const GStreamerRuntime& runtime, const CapabilityManager& capabilities,
                   ProductionEngine& production, AudioMixer& mixer, EventSink emit,
                   CallbacksFactory makeCallbacks);
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // `done` is called exactly once: within this call for a refusal or when
  // Program is already up and the plug-ins of the encoders, parsers and
  // muxer are loaded, else later on the main loop; never when the start is
  // dropped at shutdown.
  void start(const std::string& id, RecordingSpec spec, StartCallback done);
  // These see started recorders only, not starts still waiting for Program.
  bool stop(const std::string& id);
  bool pause(const std::string& id);
  bool resume(const std::string& id);
  bool setVideoBitrate(const std::string& id, int32_t kbps);
  // {"recordings": [...], "streams": [...]}, each in id order.
  Json describe() const;
  // At shutdown: finishes every recorder within the shared budget, then
  // forgets them and drops the waiting starts unanswered.
  void finishAll();

  // The started recorder of that id, or null.
  const Recorder* find(const std::string& id) const;

  // Set by the runtime once it has made the scenes; null until then, and a
  // "scene" recording then finds no scene.
  Scenes* scenes = nullptr;

 private:
  struct PendingStart {
    RecordingSpec spec;
    StartCallback callback;
    std::chrono::steady_clock::time_point deadline;
    // The encoders, parsers and muxer were made ready off the main loop;
    // that has ended by the time the start comes back.
    bool factoriesPrepared = false;
  };

  // RecordingManagerStart.cpp
  void attemptStart(const std::string& id);
  void holdProducers();
  void failStart(const std::string& id, StartError error);
  // The source picture's size into the spec; false after failing the start.
  bool sourceSize(const std::string& id, RecordingSpec& spec);
  std::shared_ptr<MediaTap> pictureTap(const RecordingSpec& spec) const;

  // RecordingManager.cpp
  void releaseProducersLater();
  void onFinished(const std::string& id);
  void removeFinished(const std::string& id);
  static gboolean onStatsTick(gpointer self);
  static gboolean onReleaseTimer(gpointer self);
  Recorder* findRecorder(const std::string& id) const;

  const GStreamerRuntime& runtime_;
  const CapabilityManager& capabilities_;
  ProductionEngine& production_;
  AudioMixer& mixer_;
  const EventSink emit_;
  const CallbacksFactory makeCallbacks_;
  std::map<std::string, std::unique_ptr<Recorder>> recorders_;
  std::map<std::string, PendingStart> pending_;
  guint statsTimer_ = 0;
  guint releaseTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

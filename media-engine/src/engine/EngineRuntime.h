// The engine's root object: opens the connection to the app, starts
// GStreamer and every component in a fixed order, runs the one GLib main loop
// until a shutdown is requested, then takes everything down within fixed time
// limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "audio/AudioMixer.h"
#include "capabilities/CapabilityManager.h"
#include "capabilities/RenderingCheck.h"
#include "capture/CaptureRegistry.h"
#include "core/Json.h"
#include "core/Log.h"
#include "core/ProcessMetricsSampler.h"
#include "core/TimedActions.h"
#include "engine/LogForwardLimit.h"
#include "engine/LutCache.h"
#include "engine/StallProbe.h"
#include "gst/GStreamerRuntime.h"
#include "gst/ManagedPipeline.h"
#include "ipc/MessageChannel.h"
#include "output/AudioFeeds.h"
#include "output/FrameSurfaces.h"
#include "output/OutputSinks.h"
#include "output/RecordingManager.h"
#include "preview/TestPatternPipeline.h"
#include "production/ProductionEngine.h"
#include "production/Scenes.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {

class EngineRuntime {
 public:
  struct Options {
    std::string ipc;  // a Unix socket path, or "stdio"
    LogLevel logLevel = LogLevel::INFO;
  };

  using Job = std::function<void()>;

  EngineRuntime();
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // Runs until shutdown on the calling (main) thread; returns the exit code.
  int run(const Options& options);

  // Hands a job from any thread to the main loop, at default priority and in
  // the order posted. Dropped before run() has made the main context.
  void post(Job job);

  void requestShutdownFromAnyThread(std::string reason, int exitCode);
  void requestShutdown(const std::string& reason, int exitCode);  // main thread
  // SIGINT or SIGTERM, on the thread that noticed it: the shutdown's time
  // bound runs from here even when the main loop is busy, and the shutdown
  // itself is requested on the main loop.
  void onTerminationSignal();

  // Tells main() to end the process without destructors: a pipeline was
  // still retiring at shutdown, or one asked for a restart.
  bool forceExitOnReturn() const { return forceExitOnReturn_; }

  // Answers and events; the only writers of the connection. Main loop only.
  // Periodic events (PeriodicEvents.h) may be replaced by newer ones while
  // the app lags behind; nothing else is dropped while it is connected.
  void respondOk(const std::string& id, Json result);
  void respondError(const std::string& id, const char* code, const std::string& message,
                    bool recoverable);
  void emitEvent(const char* event, Json data);

  void onMessage(const Json& message);
  void handleRequest(const std::string& id, const std::string& command, const Json& params);

  // The five callbacks that turn a managed pipeline's reports into pipeline
  // events for the app; every component gets its pipelines' callbacks here.
  ManagedPipeline::Callbacks pipelineCallbacks(const std::string& pipelineId);

  // Sends one forwarded log line, after the summary of the lines the rate
  // limit held back before it when `droppedBefore` is above 0.
  void forwardLog(LogLevel level, Subsystem subsystem, const std::string& message,
                  int32_t droppedBefore = 0);
  bool onMetricsTick();
  bool onHeartbeat();

  std::weak_ptr<bool> aliveFlag() const { return alive_; }
  const GStreamerRuntime& gstreamer() const { return gstreamer_; }

 private:
  // Every request handler has this one signature and is listed once in the
  // command table (CommandTable.cpp); each lives in the request file of its
  // area (EngineRequests.cpp, TestPatternRequests.cpp, ...).
  using Handler = void (EngineRuntime::*)(const std::string& id, const std::string& command,
                                          const Json& params);
  static Handler findHandler(std::string_view command);

  void handleHello(const std::string& id, const Json& params);

  // EngineRequests.cpp
  void handleClock(const std::string& id, const std::string& command, const Json& params);
  void handlePing(const std::string& id, const std::string& command, const Json& params);
  void handleSetLogLevel(const std::string& id, const std::string& command, const Json& params);
  void handleGetCapabilities(const std::string& id, const std::string& command,
                             const Json& params);
  void handlePipelineList(const std::string& id, const std::string& command, const Json& params);
  void handleDiagnostics(const std::string& id, const std::string& command, const Json& params);
  void startProbes();
  // The completion of probe run `run`: answers the waiting requests and
  // sends capabilities.ready, once per run and only for the latest run.
  void onProbesDone(uint64_t run);
  Json pipelineList() const;

  // TestPatternRequests.cpp
  void handleTestPatternStart(const std::string& id, const std::string& command,
                              const Json& params);
  void handleTestPatternUpdateOverlay(const std::string& id, const std::string& command,
                                      const Json& params);
  void handleTestPatternStop(const std::string& id, const std::string& command,
                             const Json& params);
  // Ends a test pattern start still waiting for its backend; its request is
  // answered with the given error.
  void cancelTestPatternStart(const std::string& reason, const char* code,
                              const std::string& message);

  // CaptureRequests.cpp
  void handleListCameras(const std::string& id, const std::string& command, const Json& params);
  void handleListCaptureDevices(const std::string& id, const std::string& command,
                                const Json& params);
  void handleListWindows(const std::string& id, const std::string& command, const Json& params);
  void handleAddCapture(const std::string& id, const std::string& command, const Json& params);
  void handleAddCamera(const std::string& id, const std::string& command, const Json& params);
  void handleCaptureTestControl(const std::string& id, const std::string& command,
                                const Json& params);
  // The completions of the two adds, with the scan's devices.
  void finishAddCapture(const std::string& id, const std::string& inputId,
                        const std::string& deviceId, const CaptureOptions& options,
                        const std::optional<CameraModeRequest>& mode,
                        const std::vector<CaptureDevice>& devices);
  void finishAddCamera(const std::string& id, const std::string& inputId,
                       const std::string& deviceId, const std::string& name,
                       const std::optional<CameraModeRequest>& mode,
                       const std::vector<CaptureDevice>& devices);
  // Lists the capture devices on the device-scan thread and hands the scan
  // to `completion` on the main loop, unless the runtime has gone by then.
  void scanDevicesThen(std::function<void(CaptureRegistry::Scan)> completion);

  // InputRequests.cpp
  void handleAddTestSignal(const std::string& id, const std::string& command, const Json& params);
  void handleRemoveInput(const std::string& id, const std::string& command, const Json& params);
  void handleRefreshInput(const std::string& id, const std::string& command, const Json& params);
  void handleSetLook(const std::string& id, const std::string& command, const Json& params);
  void handleSetGain(const std::string& id, const std::string& command, const Json& params);
  // SourceInputRequests.cpp: the screen, NDI and mirror inputs.
  void handleAddScreen(const std::string& id, const std::string& command, const Json& params);
  void handleAddNdi(const std::string& id, const std::string& command, const Json& params);
  void handleAddMirror(const std::string& id, const std::string& command, const Json& params);
  // The required "inputId"; false when the request was answered with its
  // error.
  bool readInputId(const std::string& id, const Json& params, std::string& inputId);
  // The input's entry of the production state report; empty when none.
  Json describedInput(const std::string& inputId) const;

  // GraphicsRequests.cpp
  void handleAddShared(const std::string& id, const std::string& command, const Json& params);
  // Answered through a completion that the production engine calls once.
  void handleGraphicsFrame(const std::string& id, const std::string& command, const Json& params);
  // FileRequests.cpp
  void handleAddFile(const std::string& id, const std::string& command, const Json& params);
  void handleSetPlayback(const std::string& id, const std::string& command, const Json& params);

  // NetworkRequests.cpp
  void handleAddNetwork(const std::string& id, const std::string& command, const Json& params);
  void handleSetNetwork(const std::string& id, const std::string& command, const Json& params);

  // InputProcessingRequests.cpp
  void handleSetProcessing(const std::string& id, const std::string& command, const Json& params);
  // Hands the processing to the input unless a later request for it came
  // first (`sequence` is no longer the input's), and answers.
  void applyProcessing(const std::string& id, const std::string& inputId, const LookParams& look,
                       uint64_t sequence);

  // ProductionRequests.cpp
  // "production.getState", "production.setPreview", "production.setProgram"
  // and "production.setBlack".
  void handleProduction(const std::string& id, const std::string& command, const Json& params);
  void handleSetOverlays(const std::string& id, const std::string& command, const Json& params);
  void handleConfigureProduction(const std::string& id, const std::string& command,
                                 const Json& params);
  void handleSetPortrait(const std::string& id, const std::string& command, const Json& params);

  // SurfaceRequests.cpp
  void handleSurfaceUpdate(const std::string& id, const std::string& command, const Json& params);

  // FrameSurfaceRequests.cpp: "surface.frames" and "surface.stopFrames".
  void handleFrameSurface(const std::string& id, const std::string& command, const Json& params);
  // The tap a frame surface shows; null when there is none.
  std::shared_ptr<MediaTap> frameSurfaceTap(const FrameSurfaceSpec& spec) const;
  // Tells production the size a surface shows its input at (none for a
  // surface of anything else).
  void showInputAt(const std::string& surfaceId, const FrameSurfaceSpec& spec);

  // AudioRequests.cpp: handleAudio serves every command of the area, one
  // function each.
  void handleAudio(const std::string& id, const std::string& command, const Json& params);
  void addAudioSource(const std::string& id, const Json& params);
  void addAudioSourceNow(const std::string& id, const std::string& sourceId,
                         const AudioSourceSpec& spec, const AudioSourceControls& controls);
  void removeAudioSource(const std::string& id, const Json& params);
  void setAudioSource(const std::string& id, const Json& params);
  void setAudioProcessing(const std::string& id, const Json& params);
  void setAudioMaster(const std::string& id, const Json& params);
  void setAudioProgramInputs(const std::string& id, const Json& params);
  void setAudioBuses(const std::string& id, const Json& params);
  void answerAudioState(const std::string& id);
  void startAudioFeed(const std::string& id, const Json& params);
  void stopAudioFeed(const std::string& id, const Json& params);
  void listAudioDevices(const std::string& id, bool inputs);
  // "devices.listSdiOutputs", answered once the device-scan thread has
  // listed them.
  void listSdiDevices(const std::string& id);

  // SceneRequests.cpp: "scene.set", "scene.remove" and "scene.getState".
  void handleScene(const std::string& id, const std::string& command, const Json& params);

  // OutputRequests.cpp
  void handleOutput(const std::string& id, const std::string& command, const Json& params);

  // RecordingRequests.cpp
  void handleRecording(const std::string& id, const std::string& command, const Json& params);
  void handleStream(const std::string& id, const std::string& command, const Json& params);
  // Answers a recording or stream start when the manager has decided it;
  // nothing once the engine shuts down.
  RecordingManager::StartCallback startCompletion(const std::string& id);

  int64_t uptimeMs() const;
  void shutdownComponents();
  // Starts the shutdown's time bound once; callable from any thread.
  void armShutdownWatchdog();

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::atomic<GMainContext*> mainContext_{nullptr};  // read by post() on any thread
  GMainLoop* mainLoop_ = nullptr;
  std::unique_ptr<MessageChannel> channel_;
  GStreamerRuntime gstreamer_;
  std::shared_ptr<RenderingCheck> rendering_;
  std::unique_ptr<CapabilityManager> capabilities_;
  VideoSurfaceManager videoSurfaces_;
  std::unique_ptr<ProductionEngine> production_;
  std::unique_ptr<AudioMixer> mixer_;
  std::unique_ptr<RecordingManager> recordings_;
  std::unique_ptr<OutputSinks> outputs_;
  std::unique_ptr<Scenes> scenes_;
  std::unique_ptr<FrameSurfaces> frameSurfaces_;
  std::unique_ptr<AudioFeeds> audioFeeds_;
  LutCache lutCache_;
  // Counts "input.setProcessing" requests per input id, so that one
  // waiting for its table never overrides a later one.
  std::map<std::string, uint64_t> processingSequence_;
  // Counts "audio.setProgramInputs" requests; a timed change still waiting
  // applies only while no later one came.
  int64_t programInputsSequence_ = 0;
  TimedActionId programInputsTimer_ = 0;  // a timed change waiting, if any
  ProcessMetricsSampler metricsSampler_;
  Json lastMetrics_;
  guint metricsSourceId_ = 0;
  int64_t metricsTicks_ = 0;
  bool forceExitOnReturn_ = false;
  std::chrono::steady_clock::time_point startTime_;
  std::string startedAt_;
  bool handshakeDone_ = false;
  bool shuttingDown_ = false;
  int exitCode_ = 0;
  int64_t heartbeatSeq_ = 0;
  guint heartbeatSourceId_ = 0;
  std::unique_ptr<StallProbe> stallProbe_;  // a test seam; null unless asked for
  std::vector<std::string> pendingCapabilityRequests_;
  // The last probe run started, and the last whose completion was handled.
  uint64_t probeRun_ = 0;
  uint64_t probeRunSettled_ = 0;
  std::unique_ptr<TestPatternPipeline> testPattern_;
  // A testPattern.start waiting for its backend to reach PLAYING, and the
  // request it will answer.
  std::shared_ptr<TestPatternPipeline::Start> testPatternStart_;
  std::string testPatternStartRequest_;
  // Made at start-up; used by the forwarding sink on any thread.
  std::unique_ptr<LogForwardLimit> logLimit_;
  std::atomic<bool> watchdogArmed_{false};
  // A signal came: the shutdown is requested once the main loop runs.
  std::atomic<bool> signalled_{false};
  std::shared_ptr<std::atomic<bool>> shutdownFinished_ =
      std::make_shared<std::atomic<bool>>(false);
};

// A WARNING line of the given subsystem.
void logWarning(Subsystem subsystem, std::string_view message);

}  // namespace tolvan

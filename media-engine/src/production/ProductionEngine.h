// The component that turns the video inputs into pictures. It exists for the
// life of the process and owns every input, the production pipeline that
// composes Preview, Program and the optional portrait Program, and the three
// taps through which other components take those pictures. The pipeline is
// built on the first composition backend that works whenever an input or a
// keep-alive key wants it, retired without blocking, rebuilt when the format
// changes and retried after failures. Everything here runs on the main loop;
// jobs from other threads hold a weak reference to the engine's alive flag.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capabilities/RenderingCheck.h"
#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "gst/PipelineError.h"
#include "audio/AudioMixer.h"
#include "capture/CaptureBackend.h"
#include "input/InputPipeline.h"
#include "input/InputSource.h"
#include "input/LookParams.h"
#include "preview/TestPatternPipeline.h"
#include "production/FrameBridge.h"
#include "production/InputLook.h"
#include "production/OverlayLayer.h"
#include "production/ProductionClock.h"
#include "production/ProductionBranch.h"
#include "production/ProgramFormat.h"
#include "production/SlowdownLog.h"

namespace tolvan {

class AudioBridge;
struct GpuFrameResult;
struct GpuFrameTicket;
class GStreamerRuntime;
class VideoSurfaceManager;

class ProductionEngine {
 public:
  using EventSink = std::function<void(const char* event, Json data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;
  using Branch = ProductionBranch;
  using Cut = BranchCut;
  using Seen = BranchSeen;

  enum OutputIndex : int { kPreview = 0, kProgram = 1, kPortrait = 2 };

  static constexpr std::array<int32_t, 4> kRetryDelaysMs{1000, 2000, 5000, 10000};

  // One backend that production could not run on, and why.
  // A backend that failed to start, as the test pattern records them too.
  using Attempt = TestPatternPipeline::Attempt;

  // One composed picture: its compositor, the caps after it, the pad its
  // black background comes in on, and what its sink draws into.
  struct Output {
    explicit Output(std::string outputName) : name(std::move(outputName)) {}
    const std::string name;  // also its element prefix + "-" and its surface id
    GstElement* compositor = nullptr;
    GstElement* capsFilter = nullptr;
    GstPad* backgroundPad = nullptr;  // held
    std::string sinkName;
    bool nativeSurface = false;
    // The compositor tells its pads' frames before each picture, so each
    // branch's pad is placed for the frame it draws (PadPlacement).
    bool placesByFrame = false;
  };

  // The input's counts at the previous once-a-second measurement, and the
  // rate learned for an input whose caps give none.
  struct InputMeasurement {
    uint64_t lastFrameCount = 0;
    uint64_t lastDropCount = 0;
    bool measured = false;  // the counts above are a baseline
    double learnedFps = 0;  // 0: none yet; kept while the input exists
  };

  struct Input {
    std::string id;
    InputSource source;
    std::string state = "starting";  // "starting", "live" or "error"
    std::string error;
    std::shared_ptr<FrameBridge> frameBridge;
    std::shared_ptr<AudioBridge> audioBridge;  // null without sound
    std::unique_ptr<InputPipeline> pipeline;   // null while none runs
    bool ended = false;
    std::optional<bool> signal;
    int64_t signalSinceNs = 0;
    Json format;  // the pipeline's last format report
    std::string playbackState;  // the text of the last "input.playback"
    uint64_t playbackSequence = 0;
    TimedActionId playbackTimer = 0;  // a held start waiting for its time
    // A file cued to start at a wall-clock time: that time on the steady
    // clock. The watchdog leaves it alone until a while after it.
    std::optional<int64_t> cuedStartNs;
    // A position asked while no pipeline ran, handed to the next one.
    std::optional<FileCue> cue;
    bool retiring = false;
    guint retryTimer = 0;
    int32_t retryAttempt = 0;
    int32_t restarts = 0;
    int32_t number = 0;  // names its elements "in" + number + "-"
    int64_t openedAtNs = 0;
    int64_t liveSinceNs = 0;
    bool composed = false;
    InputMeasurement measurement;
    bool scanning = false;
    uint64_t scanGeneration = 0;
    GstElement* appsrc = nullptr;  // in the production pipeline; null while not attached
    GstElement* tee = nullptr;
    std::array<std::vector<Branch>, 3> branches;  // Preview, Program, portrait
    InputLook look;
    LookParams processing;
    std::array<std::array<int32_t, 4>, 3> placed{{{-1, -1, -1, -1}, {-1, -1, -1, -1},
                                                  {-1, -1, -1, -1}}};
    bool cropConflict = false;
    CropFractions sharedCrop;
    // A box's frames didn't arrive as expected and were shown as they are;
    // said once per input.
    bool framesWarned = false;
    double gainFrom = 1.0;
    double gainTarget = 1.0;
    int64_t gainRampStartNs = 0;
    int32_t gainRampMs = 0;
    uint64_t gainSequence = 0;
    TimedActionId gainTimer = 0;  // a gain change waiting for its time
  };

  // An input pipeline being stopped in the background.
  struct RetiringInput {
    std::string inputId;
    // The number of the input record that retired it: an input removed and
    // added again under its id is another record, which this stop must not
    // release.
    int32_t inputNumber = 0;
    std::unique_ptr<InputPipeline> pipeline;
    bool removing = false;
  };

  // `rendering` tells whether the machine draws in software only, which
  // puts "cpu" first; production waits for its answer before it is first
  // built (null: the machine draws on a graphics card). `clock` times fades, scheduled takes and Preview's rate; tests
  // hand in their own.
  ProductionEngine(const GStreamerRuntime& runtime, VideoSurfaceManager& surfaces,
                   EventSink eventSink, CallbacksFactory callbacksFactory,
                   std::shared_ptr<const RenderingCheck> rendering, ProductionClock clock = {});
  ~ProductionEngine();
  ProductionEngine(const ProductionEngine&) = delete;
  ProductionEngine& operator=(const ProductionEngine&) = delete;

  // Stops the inputs and the production pipeline, each stop bounded.
  void stop(const std::string& reason);

  void configure(const ProgramFormat& format);
  // None turns the portrait Program off; a size (width, height) turns it on.
  void setPortrait(std::optional<std::pair<int32_t, int32_t>> size);
  std::optional<ProgramFormat> portraitFormat() const;
  const ProgramFormat& programFormat() const { return format_; }
  ProgramFormat formatOf(int index) const;
  // Preview and Program, then the portrait Program when it is built.
  std::vector<OutputIndex> builtOutputs() const;
  std::pair<int32_t, int32_t> sizeOf(const Input& input) const;

  void setKeepAlive(const std::string& key, bool on);
  void ensureProduction();

  // Adding, refreshing and removing inputs. The add operations either take
  // the input in and return true (whether it goes live is reported later) or
  // refuse with a message and change nothing.
  bool addTestSignal(const std::string& id, const TestSignalConfig& settings,
                     const std::optional<CameraModeRequest>& request, std::string& error);
  // A camera is captured in the mode resolved for the request; a card follows
  // its signal (the request is not used) and carries its embedded sound when
  // asked and it has some.
  bool addCapture(const std::string& id, const CaptureDevice& device,
                  const std::optional<CameraModeRequest>& request, const CaptureOptions& options,
                  std::string& error);
  // The whole screen. With `replace`, an existing screen input of the id
  // takes the new configuration and is opened again.
  bool addScreen(const std::string& id, const ScreenConfig& config, std::string& error,
                 bool replace);
  // An NDI receiver, with its sound; refused while NDI input isn't usable.
  // With `replace`, an existing NDI input of the id receives the new source.
  bool addNdi(const std::string& id, const NdiConfig& config, std::string& error, bool replace);
  // A virtual input repeating the source frames of input `sourceId`.
  bool addMirror(const std::string& id, const std::string& sourceId, std::string& error);
  // A graphic the app renders, read from its frames file; with `gpu`, taken
  // on the graphics card (refused where unsupported). With `replace` an
  // existing shared graphic takes the new source and reopens.
  bool addShared(const std::string& id, const SharedConfig& config, bool gpu, std::string& error,
                 bool replace);
  // Hands one graphic on the graphics card to the input; `done` is called
  // exactly once.
  void graphicsFrame(const std::string& id, const GpuFrameTicket& ticket,
                     const std::function<void(const GpuFrameResult&)>& done);
  // A media file (with an audio bridge, whether it has sound or not) or a
  // still image. Refused when the id is taken or the path is not a regular
  // file.
  bool addFile(const std::string& id, const FileConfig& settings, std::string& error);
  // An SRT listener on the configuration's port (ProductionNetwork.cpp);
  // refused when another network input listens there or the elements it
  // needs are missing.
  bool addNetwork(const std::string& id, const NetworkConfig& config, std::string& error);
  // A new clock offset reaches the running pipeline at once; a new latency
  // waits for the input's next pipeline. False when the id names no network
  // input.
  bool setNetwork(const std::string& id, std::optional<int64_t> clockOffsetNs,
                  std::optional<int32_t> latencyMs);
  // Reopens the input; false when no input has the id.
  bool refreshInput(const std::string& id);
  // False when no input has the id.
  bool removeInput(const std::string& id);
  // Chooses the mode to capture from `modes` for the request (or the best one
  // without a request) into the source, with a conversion target when the
  // request can only be met by converting. False when none fits.
  static bool resolveMode(const std::vector<CameraMode>& modes,
                          const std::optional<CameraModeRequest>& request, InputSource& source);

  // A media file's playback: each value given is applied; with paused false
  // and a `startAtMs` (wall-clock epoch milliseconds) still to come, the
  // file holds still until then (cued at `positionMs` when that is given
  // too). Reports "input.playback". False when the id names no media file.
  bool setPlayback(const std::string& id, std::optional<bool> paused, std::optional<bool> loop,
                   std::optional<int64_t> positionMs, std::optional<double> startAtMs);
  // Replaces the input's look and hands it to its pipeline; the input keeps
  // it for the pipelines it gets later. False when no input has the id.
  bool setInputProcessing(const std::string& id, const LookParams& look);
  // Fades the input's picture and sound to `gain` (clamped to 0..1) over
  // `rampMs`, from where its gain stands now; at `startAtMs` (wall-clock
  // epoch milliseconds) when that is still to come, unless a later change
  // comes first. False when no input has the id.
  bool setGain(const std::string& id, double gain, int32_t rampMs,
               std::optional<double> startAtMs);
  // The input's gain now, along its ramp.
  double gainNow(const Input& input, int64_t nowNs) const;
  double gainNow(const Input& input) const { return gainNow(input, clock_.steadyNs()); }
  // A tick of the running gain ramps: redraws; false once none runs.
  bool onGainTick();
  bool gainTicking() const { return gainTickTimer_ != 0; }
  // Replaces the input's own look in Program and redraws. False when no
  // input has the id.
  bool setInputLook(const std::string& id, const InputLook& look);

  // Switching. Each change redraws at once.
  // One layer of the input filling the picture; empty without an input.
  static std::vector<OverlayLayer> alone(const std::optional<std::string>& inputId);
  // None for `layers`: the input alone. Switching Preview to another input
  // keeps the old Preview on screen until the new one is ready (500 ms at
  // most).
  void setPreview(const std::optional<std::string>& inputId,
                  std::optional<std::vector<OverlayLayer>> layers);
  // Takes the input to Program, at `atMs` (wall-clock epoch milliseconds)
  // when that is still to come, else now; none for a list: the input alone
  // (framed "cover" in the portrait Program). A take that changes the input
  // with a duration above 0 and a transition other than "cut" runs that
  // transition, redrawn every 16 ms; it also drops a take still waiting for
  // its time, as does a later scheduled take.
  void setProgram(const std::optional<std::string>& inputId, const std::string& transition,
                  int32_t durationMs, std::optional<std::vector<OverlayLayer>> layers,
                  std::optional<std::vector<OverlayLayer>> portraitLayers,
                  std::optional<double> atMs);
  void setBlack(bool black);
  // What pictures other than Preview and the two Programs (scenes) need of
  // inputs: for each input they draw, the size they draw it at, which its
  // pipeline then delivers at the least. An owner's call replaces what it
  // asked before; an empty map takes it back.
  void setDrawnElsewhere(const std::string& owner,
                         std::map<std::string, std::pair<int32_t, int32_t>> sizes);
  // Replaces all three overlay lists.
  void setOverlays(std::vector<OverlayLayer> preview, std::vector<OverlayLayer> program,
                   std::vector<OverlayLayer> portrait);
  // Whether the input stands in that picture's overlay list.
  bool onOverlay(const Input& input, OutputIndex output) const;
  bool previewHoldActive() const { return holdActive_; }
  // The running transition's progress 0..1; 1 when none runs.
  double fadeProgress() const;
  bool fading() const { return fadeTickTimer_ != 0; }
  // A tick of the running transition: redraws; false once it has ended.
  bool onFadeTick();
  // Stops the running transition where it is; what is on Program stays.
  void cancelFade();
  // Whether a "merge" may move the boxes of the input: it exists and is not
  // rotated.
  bool acceptsMerge(const std::string& inputId) const;

  // The state report.
  Json describe() const;

  Input* find(const std::string& id);
  const Input* find(const std::string& id) const;
  bool hasInput(const std::string& id) const;
  std::shared_ptr<MediaTap> inputTap(const std::string& id) const;
  std::shared_ptr<MediaTap> inputSourceTap(const std::string& id) const;
  std::shared_ptr<AudioBridge> audioFeed(const std::string& id) const;

  const std::shared_ptr<MediaTap>& programTap() const { return programTap_; }
  const std::shared_ptr<MediaTap>& previewTap() const { return previewTap_; }
  const std::shared_ptr<MediaTap>& portraitTap() const { return portraitTap_; }
  // The backend of the running production pipeline; none while none runs.
  const std::optional<CompositionBackend>& compositionBackend() const { return chosenBackend_; }
  // Whether a retired production or input pipeline has not finished stopping.
  bool hasRetiringPipelines() const;

  // The latest process-metrics record; set by the runtime.
  std::function<Json()> metricsProvider;
  // Told, once the engine is done with it, that an input of this id was
  // added or removed: what names inputs by id (sound sources, scene layers,
  // frame surfaces) takes what is under the id now. Set by the runtime.
  std::function<void(const std::string& inputId)> inputAddedOrRemoved;

  static gboolean onWatchdog(gpointer engine);

  // The production pipeline.
  void buildProduction();
  std::vector<const CompositionBackend*> backendOrder() const;
  bool buildOutputs(const CompositionBackend& backend, PipelineError& error);
  bool buildOutput(Output& output, GstElement* backgroundTee, const CompositionBackend& backend,
                   PipelineError& error);
  void retireProduction(const std::string& reason);
  void scheduleProductionRetry();
  void onProductionFailed(const std::string& message);
  bool interceptProductionError(const PipelineError& error);
  // The number N of an element named "in" + N + "-...", or none.
  static std::optional<int32_t> inputNumberOfElement(const std::string& elementName);
  // The error every input shows when no backend could run production.
  static std::string productionFailureMessage(const std::vector<Attempt>& attempts);

  // The input lifecycle.
  void addInput(std::unique_ptr<Input> input);
  void setInputState(Input& input, const std::string& state, const std::string& error,
                     std::optional<int32_t> retryDelayMs = std::nullopt);
  // Whether the input may be started now: production runs on a chosen
  // backend and the input has no pipeline, none stopping, no retry pending
  // and no device scan running.
  bool canStartInput(const Input& input) const;
  void maybeStartInput(Input& input);
  void startInput(Input& input);
  void openInput(Input& input);
  // Takes the device as listed again into the input's source; false, with a
  // retry scheduled, when it is gone or no longer offers the mode.
  bool resolveReopenedDevice(Input& input, const std::vector<CaptureDevice>& devices);
  void retireInputPipeline(Input& input, const std::string& reason, bool removing);
  void reopenInput(Input& input, const std::string& reason);
  // A mirror takes the source frames of the input now under its source id;
  // false, with the mirror in "error", while there is none.
  bool takeMirrored(Input& mirror);
  // After input `sourceId` was added or removed: its mirrors stop with the
  // input and start again on the one that takes its id.
  void followMirrored(const std::string& sourceId);
  // The mirrors, then whoever the runtime named, after input `id` came or
  // went.
  void tellInputAddedOrRemoved(const std::string& id);
  InputPipeline::Events inputEvents(const std::string& id);
  void onInputFirstFrame(Input& input);
  void onInputSignalPresent(Input& input, bool present);
  void onInputFormatReport(Input& input, const Json& format);
  void onInputFormatChanged(Input& input, const Json& format);
  void onInputSenderQuiet(Input& input);
  // Sends "input.playback" for a media file when its record changed, or
  // always when `force`.
  void reportPlayback(Input& input, bool force);

  // Failures and retries.
  void failInput(Input& input, const std::string& message);
  void scheduleRetry(Input& input, const std::string& message);
  static gboolean onInputRetry(gpointer ref);
  // The record every "Source pipeline " log line carries.
  static Json sourceDiagnostics(const std::string& id, const InputSource& source);
  void checkInputs();

  // Branches and composition.
  // The input's appsrc, tee and one plain branch per built picture; `start`
  // brings them to the running pipeline's state.
  bool attachBranch(Input& input, bool start, PipelineError& error);
  // Takes every element of the input out of the production pipeline.
  void detachBranch(Input& input);
  // One more branch of the input into the picture, plain or cutting; `sync`
  // brings it to the pipeline's state.
  bool addBranch(Input& input, OutputIndex output, bool sync, PipelineError& error, bool cutting);
  // Holds the branch on its last frame of the size it shows now, letting
  // frames of that size through while `width` x `height` (the size expected
  // next; 0: unknown) differs from it; or releases it.
  void holdBranch(Branch& branch, bool hold, int width, int height);
  // The branches of one picture, for the state report.
  static Json placementsJson(const std::vector<Branch>& branches);
  // The redraw pass: places every input's boxes in the three pictures and
  // writes what changed to their branches.
  void applyAlphas();
  // Writes the style's blend, border and mirroring where the pad has them.
  static void setPadStyle(GstPad* pad, const PictureStyle& style);
  static void configureLeakyQueue(GstElement* queue);

  // Preview rate. The stats extender of the production pipeline: writes
  // "previewFps" into the record, measures the inputs, feeds the slowdown
  // log and eases or restores Preview's rate.
  void watchProgramRate(Json& stats, double seconds);
  // Clamped to 1..4; restarts both second counts either way.
  void setPreviewDivisor(int32_t divisor, const std::string& reason);
  // Program's fps over the divisor, reduced: (numerator, denominator).
  std::pair<int32_t, int32_t> previewRate() const;
  // One record per attached input that was live and measured a second ago;
  // every attached input's baseline moves on. `steady`: Program held 0.97
  // of its rate, so rates may be learned.
  std::vector<SlowdownLog::InputSecond> measureInputs(const Json& stats, double seconds,
                                                      bool steady);
  // "\"Name\" (kind)" or "id (kind)", as slowdown reports name the input.
  static std::string inputLabel(const Input& input);
  // Whether the input is expected to hold its nominal rate at `nowNs`
  // (steady clock): not while its signal is absent or came back less than
  // 10 s ago, not for a paused or ended file, never for screens, NDI and
  // mirrors.
  static bool rateBound(const Input& input, int64_t nowNs);

  // For reports.
  ManagedPipeline* productionPipeline() const { return production_.get(); }
  const std::vector<Attempt>& failedBackends() const { return failedBackends_; }
  const std::vector<std::unique_ptr<Input>>& inputs() const { return inputs_; }
  const std::list<std::unique_ptr<RetiringInput>>& retiringInputs() const {
    return retiringInputs_;
  }
  const Output& output(OutputIndex index) const { return outputs_[index]; }
  bool keepAliveHeld() const { return keepAliveHeld_; }
  bool rebuildPending() const { return rebuildPending_; }
  bool productionRetryPending() const { return productionRetryTimer_ != 0; }
  // The delay of the armed production retry; 0 when none is armed.
  int32_t productionRetryDelayMs() const { return productionRetryTimer_ ? retryDelayMs_ : 0; }
  int32_t productionAttempts() const { return productionAttempts_; }
  // Whether the running production pipeline has delivered a Program frame.
  bool programFlowing() const { return programFlowing_; }
  const std::string& cutMode() const { return cutMode_; }
  int32_t testCutDelayMs() const { return testCutDelayMs_; }
  bool softwareRenderingOnly() const { return softwareOnly_; }
  // Whether the software-only answer is in; production is not built before.
  bool renderingKnown() const { return renderingKnown_; }
  // Whether the machine draws in software only, taking the check's answer
  // when it has come since; empty while it is still under way.
  std::optional<bool> knownSoftwareOnly();
  int32_t previewDivisor() const { return previewDivisor_; }
  int32_t restoreAfterS() const { return restoreAfterS_; }
  const SlowdownLog& slowdownLog() const { return *slowdownLog_; }

 private:
  void applyRendering(const SoftwareRendering& rendering);
  // Builds production once the software-only answer is in.
  void awaitRendering();
  // Runs `job` on the main loop once the wall clock reaches `epochMs` (it
  // waits on the clock's timer), unless the engine is gone by then. The job
  // waiting in `slot` is taken back first, and `slot` names the new one.
  void atEpochMs(double epochMs, TimedActionId& slot, std::function<void()> job);
  // Takes back the job waiting in `slot`, if any.
  void cancelTimed(TimedActionId& slot);
  void onProgramFlowing();
  void watchFirstProgramFrame();

  // The redraw pass (ProductionComposition.cpp, ProductionBoxes.cpp).
  struct InputPass;
  struct PassScratch;
  // One pass; true when it must run once more at once.
  bool composeOnce();
  void buildDrawLists(PassScratch& scratch);
  void composeInput(Input& input, PassScratch& scratch, int64_t nowNs);
  void composeBoxes(InputPass& pass, OutputIndex picture, PassScratch& scratch);
  // The branch's border where its compositor's pads draw none, at the
  // branch's rectangle and z-order with the picture's `alpha`; made the first
  // time one is wanted.
  void drawBorder(OutputIndex picture, Branch& branch, double alpha);
  // Milliseconds: how long a new branch's fitting frames must have arrived
  // before the box it replaces is let go.
  int32_t settleMs() const;
  // Starts the timer in `id` unless it runs; it redraws once when it fires.
  void startRedrawTimer(guint& id, int32_t ms);

  // Handed in by the runtime.
  const GStreamerRuntime& runtime_;
  VideoSurfaceManager& surfaces_;
  EventSink eventSink_;
  CallbacksFactory callbacksFactory_;

  ProgramFormat format_;
  // By owner, then by input.
  std::map<std::string, std::map<std::string, std::pair<int32_t, int32_t>>> drawnElsewhere_;
  std::vector<std::unique_ptr<Input>> inputs_;
  int32_t nextInputNumber_ = 1;
  std::unique_ptr<ManagedPipeline> production_;
  std::optional<CompositionBackend> chosenBackend_;
  const CompositionBackend* buildingBackend_ = nullptr;
  std::string cutMode_ = "copy";
  int32_t testCutDelayMs_ = 0;
  std::vector<Attempt> failedBackends_;
  std::shared_ptr<const RenderingCheck> rendering_;
  bool renderingKnown_ = false;
  guint renderingTimer_ = 0;
  bool softwareOnly_ = false;
  std::array<Output, 3> outputs_{Output("preview"), Output("program"), Output("portrait")};
  int32_t portraitWidth_ = 0;
  int32_t portraitHeight_ = 0;
  bool portraitOn_ = false;
  bool rebuildPending_ = false;
  bool keepAliveHeld_ = false;
  std::set<std::string> keepAliveKeys_;

  // Switching state.
  std::vector<OverlayLayer> previewLayers_;
  std::vector<OverlayLayer> programLayers_;
  std::vector<OverlayLayer> portraitLayers_;
  std::vector<OverlayLayer> previewOverlays_;
  std::vector<OverlayLayer> programOverlays_;
  std::vector<OverlayLayer> portraitOverlays_;
  std::vector<OverlayLayer> outgoingProgram_;
  std::vector<OverlayLayer> outgoingPortrait_;
  // The Preview hold: the layers shown before a Preview switch stay until
  // the new ones are ready.
  std::vector<OverlayLayer> heldLayers_;
  int64_t holdStartNs_ = 0;
  bool holdActive_ = false;
  bool holdReleased_ = false;
  // Raised by every scheduled take and every take that changes the Program
  // input: a scheduled take runs only while it still holds its value.
  uint64_t takeSequence_ = 0;
  TimedActionId takeTimer_ = 0;  // the scheduled take waiting, if any

  std::shared_ptr<MediaTap> programTap_;
  std::shared_ptr<MediaTap> previewTap_;
  std::shared_ptr<MediaTap> portraitTap_;

  guint productionRetryTimer_ = 0;
  int32_t productionAttempts_ = 0;
  int32_t retryDelayMs_ = 0;
  // Backends whose pipeline started but failed before Program delivered a
  // frame: skipped by later builds while another backend is left to try.
  std::map<std::string, std::string> lateFailedBackends_;  // id -> error
  // Set once the running production pipeline has delivered a Program frame.
  bool programFlowing_ = false;
  uint64_t productionGeneration_ = 0;

  std::list<std::unique_ptr<AudioMixer::RetiringProgram>> retiringProductions_;
  std::list<std::unique_ptr<RetiringInput>> retiringInputs_;

  guint watchdogTimer_ = 0;
  guint holdRecheckTimer_ = 0;
  guint boxWaitTimer_ = 0;
  std::unique_ptr<PassScratch> scratch_;
  bool composing_ = false;
  bool composeAgain_ = false;

  std::shared_ptr<bool> alive_;

  guint gainTickTimer_ = 0;
  int32_t previewDivisor_ = 1;
  std::unique_ptr<SlowdownLog> slowdownLog_;
  int32_t restoreAfterS_ = 60;
  int32_t baseRestoreAfterS_ = 60;
  int32_t slowSeconds_ = 0;    // consecutive, below 0.9 of Program's rate
  int32_t steadySeconds_ = 0;  // at 0.97 or better since the last reset
  std::optional<int64_t> lastRestoreNs_;  // when the divisor was last halved

  std::optional<std::string> previewInputId_;
  std::optional<std::string> programInputId_;
  bool programBlack_ = false;
  int64_t fadeStartNs_ = 0;
  int32_t fadeDurationMs_ = 0;
  guint fadeTickTimer_ = 0;
  std::string transition_ = "fade";
  ProductionClock clock_;
};

}  // namespace tolvan

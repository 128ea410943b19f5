// The production engine's construction, formats, keep-alive keys, lookups and
// lifetime.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "capabilities/PlatformFacts.h"
#include "core/Log.h"
#include "core/MainLoop.h"
#include "core/TimedActions.h"
#include "gst/SimulatedHardware.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

namespace {

constexpr guint kWatchdogIntervalMs = 500;
constexpr int32_t kMaxTestCutDelayMs = 5000;
constexpr int32_t kMinRestoreAfterS = 1;
constexpr int32_t kMaxRestoreAfterS = 960;

}  // namespace

ProductionEngine::ProductionEngine(const GStreamerRuntime& runtime, VideoSurfaceManager& surfaces,
                                   EventSink eventSink, CallbacksFactory callbacksFactory,
                                   ProductionClock clock)
    : runtime_(runtime),
      surfaces_(surfaces),
      eventSink_(std::move(eventSink)),
      callbacksFactory_(std::move(callbacksFactory)),
      clock_(std::move(clock)) {
  // Each function left empty gets its real counterpart here, so later code calls clock_ without
  // checking. ProductionClock::real() relies on this for cancel.
  if (!clock_.steadyNs) clock_.steadyNs = steadyNowNs;
  if (!clock_.epochMs) clock_.epochMs = epochMsNow;
  if (!clock_.runAt) clock_.runAt = runAtEpochMs;
  if (!clock_.cancel) clock_.cancel = cancelTimedAction;
  programTap_ = std::make_shared<MediaTap>();
  previewTap_ = std::make_shared<MediaTap>();
  portraitTap_ = std::make_shared<MediaTap>();
  // Timers and posted jobs hold this flag weakly and act only if it still exists and is true,
  // because they can run after the engine has gone.
  alive_ = std::make_shared<bool>(true);

  slowdownLog_ = std::make_unique<SlowdownLog>(kSlowdownThreshold, [](const std::string& line) {
    log::write(LogLevel::WARNING, Subsystem::ENGINE, line);
  });

  // The timer gets a bare pointer to the engine, with no alive flag to check, so it has to be
  // removed in stop() before the engine is destroyed.
  watchdogTimer_ = g_timeout_add(kWatchdogIntervalMs, &ProductionEngine::onWatchdog, this);

  // Only the exact value "gpu" changes the mode; with the variable unset or set to anything else,
  // cutMode_ keeps its initial value.
  if (const char* crop = std::getenv("TOLVAN_CROP_BRANCH"); crop && std::string(crop) == "gpu") {
    cutMode_ = "gpu";
  }
  testCutDelayMs_ = envNumber("TOLVAN_ENGINE_TEST_CUT_DELAY_MS", 0, kMaxTestCutDelayMs, 0);
  if (cutMode_ != "copy" || testCutDelayMs_ >= 1) {
    log::info(Subsystem::ENGINE,
              "Cutting branches: " + cutMode_ +
                  (testCutDelayMs_ >= 1
                       ? ", test delay " + std::to_string(testCutDelayMs_) + " ms per frame"
                       : std::string()));
  }

  // The graphics adapters are enumerated only when the simulation has not already settled the
  // answer.
  softwareOnly_ = simulated_hardware::softwareAdapterOnly() || onlySoftwareRendering(enumerateGpus());
  if (softwareOnly_) {
    log::info(Subsystem::ENGINE,
              "No graphics driver, only Microsoft's software adapter: Preview and Program are "
              "composed on the processor");
  }

  restoreAfterS_ = baseRestoreAfterS_ = envNumber("TOLVAN_ENGINE_TEST_PREVIEW_RESTORE_S",
                                                  kMinRestoreAfterS, kMaxRestoreAfterS, 60);

  // The weak flag is captured here but tested inside the posted job, on the main loop, where the
  // divisor is also read. A divisor of 1 is already the full rate, so nothing is changed then.
  previewTap_->setOnFullRateConsumer([this, alive = std::weak_ptr<bool>(alive_)] {
    // Called on the subscriber's thread.
    postToMainLoop([this, alive] {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      if (previewDivisor_ != 1) setPreviewDivisor(1, "a recording or output uses Preview");
    });
  });
}

// The flag turns false before anything is torn down, so a job already posted to the main loop
// returns without touching the engine. stop() leaves the timed jobs alone, which is why they are
// cancelled here.
ProductionEngine::~ProductionEngine() {
  *alive_ = false;
  stop("production engine released");
  // Timed jobs still waiting would find the engine gone; they leave the
  // timer's queue now rather than at their time.
  cancelTimed(takeTimer_);
  for (auto& input : inputs_) {
    cancelTimed(input->gainTimer);
    cancelTimed(input->playbackTimer);
  }
}

// ---- lifetime ------------------------------------------------------------------

void ProductionEngine::stop(const std::string& reason) {
  slowdownLog_->close(reason);
  // Ids are zeroed as well as removed: a non-zero id means a running timer elsewhere, as in
  // startRedrawTimer, which would otherwise never start one again.
  for (guint* timer : {&fadeTickTimer_, &gainTickTimer_, &holdRecheckTimer_,
                       &boxWaitTimer_, &watchdogTimer_, &productionRetryTimer_}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
  rebuildPending_ = false;
  // All input pipelines stop at once within one bound, so shutdown ends in
  // time however many of them hang.
  std::vector<InputPipeline*> running;
  for (auto& input : inputs_) {
    if (input->retryTimer) g_source_remove(input->retryTimer);
    input->retryTimer = 0;
    // The bridge lets go of its appsrc before any pipeline stops, so no frame is pushed into a
    // branch that is being taken down.
    if (input->frameBridge) input->frameBridge->detach();
    if (input->pipeline) running.push_back(input->pipeline.get());
  }
  InputPipeline::stopAll(running, reason);
  // The pipelines are freed only now, because the list given to stopAll holds bare pointers to
  // them.
  for (auto& input : inputs_) input->pipeline.reset();
  if (production_) production_->stop(reason);
  // detachBranch needs the compositors in outputs_ to release its pads and production_ to remove
  // its elements. It therefore comes before clearOutput and before production_ is reset.
  for (auto& input : inputs_) detachBranch(*input);
  for (Output& output : outputs_) {
    releaseOutputPad(output);
    clearOutput(output);
  }
  production_.reset();
  chosenBackend_.reset();
  programFlowing_ = false;
}

bool ProductionEngine::hasRetiringPipelines() const {
  return !retiringProductions_.empty() || !retiringInputs_.empty();
}

gboolean ProductionEngine::onWatchdog(gpointer engine) {
  auto* self = static_cast<ProductionEngine*>(engine);
  // The inputs are checked first, so the redraw below works from the states this check leaves
  // behind.
  self->checkInputs();
  // A box whose frames are late is shown as they are on a later pass; a
  // live input gets one at least on every tick.
  if (std::any_of(self->inputs_.begin(), self->inputs_.end(),
                  [](const auto& input) { return input->state == "live"; })) {
    self->applyAlphas();
  }
  return G_SOURCE_CONTINUE;
}

// ---- formats ---------------------------------------------------------------------

void ProductionEngine::configure(const ProgramFormat& format) {
  // An unchanged format returns early, so repeating a request never costs a rebuild. Without a
  // running pipeline the new format is only stored.
  if (format == format_) return;
  format_ = format;
  log::info(Subsystem::ENGINE, "Program format " + std::to_string(format.width) + "x" +
                                   std::to_string(format.height) + "@" +
                                   std::to_string(format.fps));
  if (production_) {
    retireProduction("program format changed");
    rebuildPending_ = true;
  }
}

void ProductionEngine::setPortrait(std::optional<std::pair<int32_t, int32_t>> size) {
  if (size) {
    // The size counts as unchanged only while the portrait is on: asking for the kept size after
    // switching it off goes on and switches it on again.
    if (portraitOn_ && size->first == portraitWidth_ && size->second == portraitHeight_) return;
    portraitWidth_ = size->first;
    portraitHeight_ = size->second;
    portraitOn_ = true;
    log::info(Subsystem::ENGINE, "Portrait Program " + std::to_string(portraitWidth_) + "x" +
                                     std::to_string(portraitHeight_));
  } else {
    if (!portraitOn_) return;
    portraitOn_ = false;  // the size is kept
    log::info(Subsystem::ENGINE, "Portrait Program off");
  }
  if (production_) {
    retireProduction("portrait program changed");
    rebuildPending_ = true;
  }
}

std::optional<ProgramFormat> ProductionEngine::portraitFormat() const {
  if (!portraitOn_) return std::nullopt;
  // Only the size is the portrait's own; the frame rate follows Program, so 1080x1920 beside a 50
  // fps Program also runs at 50.
  return ProgramFormat{portraitWidth_, portraitHeight_, format_.fps};
}

ProgramFormat ProductionEngine::formatOf(int index) const {
  // With the portrait off, its index gets Program's format, so callers always have a usable one.
  if (index == kPortrait && portraitOn_) return *portraitFormat();
  return format_;
}

std::vector<ProductionEngine::OutputIndex> ProductionEngine::builtOutputs() const {
  std::vector<OutputIndex> built{kPreview, kProgram};
  // The compositor decides, not portraitOn_: the setting can change before the pipeline is
  // rebuilt, and callers need the pictures that exist now.
  if (outputs_[kPortrait].compositor) built.push_back(kPortrait);
  return built;
}

std::pair<int32_t, int32_t> ProductionEngine::sizeOf(const Input& input) const {
  const InputSource& source = input.source;
  // Cards are left out because their format comes from the signal; they use the measured sizes
  // further down.
  const bool camera = source.kind == InputSource::kCapture && source.device.kind != "card";
  if (camera || source.kind == InputSource::kTestSignal) {
    // What it was asked to deliver, whatever arrives.
    if (source.conversionTarget) {
      return {source.conversionTarget->width, source.conversionTarget->height};
    }
    return {source.sourceMode.width, source.sourceMode.height};
  }
  // Measured sizes are tried from the pipeline first, then from the bridge. Before the first frame
  // both can be below 1, and 1920x1080 stands in, so layout never works with a zero size.
  if (input.pipeline && input.pipeline->frameWidth >= 1 && input.pipeline->frameHeight >= 1) {
    return {input.pipeline->frameWidth, input.pipeline->frameHeight};
  }
  if (input.frameBridge) {
    // Each value is read once into a local, so the numbers tested are the numbers returned.
    const int32_t w = input.frameBridge->width.load();
    const int32_t h = input.frameBridge->height.load();
    if (w >= 1 && h >= 1) return {w, h};
  }
  return {1920, 1080};
}

// ---- keep-alive and lookups ---------------------------------------------------------

void ProductionEngine::setKeepAlive(const std::string& key, bool on) {
  if (on) {
    keepAliveKeys_.insert(key);
  } else {
    keepAliveKeys_.erase(key);
  }
  // Only the change between no keys and some keys matters. With "a" held, adding "b" returns
  // below, and so does removing "a" afterwards; removing "b" then lets go.
  const bool wanted = !keepAliveKeys_.empty();
  if (wanted == keepAliveHeld_) return;
  keepAliveHeld_ = wanted;
  if (wanted) {
    // A waiting retry timer is left to do its work, and while an old pipeline is still retiring
    // the build is only marked as pending.
    if (!production_ && productionRetryTimer_ == 0) {
      if (retiringProductions_.empty()) {
        buildProduction();
      } else {
        rebuildPending_ = true;
      }
    }
    return;
  }
  // Inputs need the production pipeline too, so dropping the last key retires it only when none
  // are left.
  if (!inputs_.empty()) return;
  // A pending rebuild or retry is called off first, or it could bring back the pipeline that is
  // retired below.
  rebuildPending_ = false;
  if (productionRetryTimer_) g_source_remove(productionRetryTimer_);
  productionRetryTimer_ = 0;
  retireProduction("nothing records Program and no native inputs are left");
}

void ProductionEngine::ensureProduction() {
  // Calling this repeatedly is harmless: it does nothing while a pipeline exists, a retry is
  // waiting, or neither an input nor a key needs one.
  if (production_ || productionRetryTimer_ != 0) return;
  if (inputs_.empty() && !keepAliveHeld_) return;
  if (retiringProductions_.empty()) {
    buildProduction();
  } else {
    rebuildPending_ = true;
  }
}

// The pointer is good only while the input exists, so delayed jobs keep the id and look it up
// again, taking null to mean it was removed.
ProductionEngine::Input* ProductionEngine::find(const std::string& id) {
  for (auto& input : inputs_) {
    if (input->id == id) return input.get();
  }
  return nullptr;
}

const ProductionEngine::Input* ProductionEngine::find(const std::string& id) const {
  for (const auto& input : inputs_) {
    if (input->id == id) return input.get();
  }
  return nullptr;
}

bool ProductionEngine::hasInput(const std::string& id) const { return find(id) != nullptr; }

// Null covers both an unknown id and an input without a frame bridge.
std::shared_ptr<MediaTap> ProductionEngine::inputTap(const std::string& id) const {
  const Input* input = find(id);
  return input && input->frameBridge ? input->frameBridge->tap : nullptr;
}

std::shared_ptr<MediaTap> ProductionEngine::inputSourceTap(const std::string& id) const {
  const Input* input = find(id);
  return input && input->frameBridge ? input->frameBridge->sourceTap : nullptr;
}

std::shared_ptr<AudioBridge> ProductionEngine::audioFeed(const std::string& id) const {
  const Input* input = find(id);
  return input ? input->audioBridge : nullptr;
}

// ---- the production pipeline ---------------------------------------------------------

void ProductionEngine::atEpochMs(double epochMs, TimedActionId& slot, std::function<void()> job) {
  // The job a later request replaces leaves the timer's queue; one already
  // on its way to the main loop finds so by its sequence number.
  cancelTimed(slot);
  // The clock runs this off the main loop, so it only posts. The flag is tested in the posted
  // part, on the thread where the job uses the engine.
  slot = clock_.runAt(epochMs, [alive = std::weak_ptr<bool>(alive_), job = std::move(job)] {
    postToMainLoop([alive, job] {
      auto flag = alive.lock();
      if (flag && *flag) job();
    });
  });
}

void ProductionEngine::cancelTimed(TimedActionId& slot) {
  // Zero means no job is waiting. Clearing the slot makes a second cancel do nothing, and
  // atEpochMs can call this on a slot never used.
  if (slot != 0) clock_.cancel(slot);
  slot = 0;
}

}  // namespace tolvan

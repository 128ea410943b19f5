// The mixer's construction, stop and destruction, the keep-alive keys, and
// the life of the program pipeline: build, retire, rebuild after a failure
// and the hooks it runs with.
#include "audio/AudioMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "audio/AudioMixerInternal.h"
#include "audio/MixerPadRelease.h"
#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

constexpr guint kTickMs = 10;
// Also serves as a marker: buildProgram compares a source's error with this text to find the
// sources that only the failed mixer put into "error".
constexpr const char* kMixerDown = "The media engine could not start its audio mixer";

}  // namespace

namespace mixer_detail {

// Monotonic, so intervals are unaffected by changes to the wall clock, and comparable with
// AudioBridge::lastPush, which uses the same clock.
int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Destroy notify for GLib timers: it runs both when the callback returns G_SOURCE_REMOVE and when
// g_source_remove ends the timer early, so the record is freed on either path.
void deleteMixerRef(gpointer data) { delete static_cast<MixerRef*>(data); }

void deleteSourceRef(gpointer data) { delete static_cast<SourceRef*>(data); }

}  // namespace mixer_detail

// ---- life of the mixer --------------------------------------------------------------

AudioMixer::AudioMixer(const GStreamerRuntime& runtime, EventSink emit,
                       CallbacksFactory callbacksFor)
    : runtime_(runtime), emit_(std::move(emit)), callbacksFor_(std::move(callbacksFor)) {
  programTap_ = std::make_shared<MediaTap>();
  monitorTap_ = std::make_shared<MediaTap>();
  monitor_ = std::make_unique<MonitorOutput>(monitorTap_, callbacksFor_);
  // The tick gets the bare `this` with no liveness check, so the timer must be removed before the
  // mixer goes; stop(), which the destructor calls, does that.
  tickTimer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, kTickMs, &AudioMixer::onTick, this, nullptr);
}

// Clearing the flag first turns closures still queued on the main loop, and completions of retired
// pipelines, into no-ops.
AudioMixer::~AudioMixer() {
  *alive_ = false;
  stop("audio mixer released");
}

// Works from the edges inwards. Timers go first, so nothing can start a rebuild midway. Each
// bridge is detached before its capture pipeline stops, so no more sound enters the program's
// appsrc. Only when the program pipeline has stopped are the branches, aux buses and silence pads
// taken apart, and the pipeline object goes last because those elements belong to it.
void AudioMixer::stop(const std::string& reason) {
  monitor_->stop();
  for (guint* timer : {&tickTimer_, &programRetryTimer_}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
  programRunning_ = false;
  rebuildPending_ = false;

  for (auto& source : sources_) {
    if (source->retryTimer) g_source_remove(source->retryTimer);
    source->retryTimer = 0;
    source->bridge->detach();
    if (source->pipeline) {
      source->pipeline->stop(reason);
      source->pipeline.reset();
    }
  }
  if (program_) program_->stop(reason);
  for (auto& source : sources_) detachBranch(*source);
  for (AuxBus& bus : auxBuses_) {
    if (bus.built) removeAuxBus(bus);
  }
  silenceTee_ = nullptr;
  // Stopped mixers push nothing more: these pads go with the pipeline.
  releaseBetweenMixes(programMix_, programSilencePad_);
  programMix_ = nullptr;
  releaseBetweenMixes(monitorMix_, monitorSilencePad_);
  monitorMix_ = nullptr;
  masterVolume_ = nullptr;
  program_.reset();
}

bool AudioMixer::hasRetiringPipelines() const {
  return !retiringPrograms_.empty() || !retiringSources_.empty();
}

// ---- keep-alive ---------------------------------------------------------------------

void AudioMixer::setKeepAlive(const std::string& key, bool on) {
  if (on) {
    keepAliveKeys_.insert(key);
  } else {
    keepAliveKeys_.erase(key);
  }
  const bool need = !keepAliveKeys_.empty();
  if (need == keepingAlive_) return;
  keepingAlive_ = need;
  if (need) {
    ensureProgram();
    return;
  }
  if (!sources_.empty()) return;
  // A rebuild that waits for a retired pipeline, or for the retry timer, would otherwise bring the
  // program back with nobody needing it.
  rebuildPending_ = false;
  if (programRetryTimer_) g_source_remove(programRetryTimer_);
  programRetryTimer_ = 0;
  // The monitor output keeps its state: removing the last source stops it.
  retireProgram("nothing records the program mix and no audio sources are left");
}

// ---- the program pipeline -------------------------------------------------------------

void AudioMixer::ensureProgram() {
  // A pending retry timer also blocks the build, so adding a source during the back-off does not
  // cut the delay short.
  if (program_ || programRetryTimer_) return;
  if (sources_.empty() && !keepingAlive_) return;
  // Two program pipelines never run at once: the build waits for the last
  // retired one to have stopped.
  if (!retiringPrograms_.empty()) {
    rebuildPending_ = true;
    return;
  }
  buildProgram();
}

void AudioMixer::buildProgram() {
  // The need is tested again because this may run long after ensureProgram set rebuildPending_,
  // when the last source or keep-alive key may have gone.
  rebuildPending_ = false;
  if (program_ || (sources_.empty() && !keepingAlive_)) return;

  program_ = std::make_unique<ManagedPipeline>(kPipelineId, kPipelineId,
                                               ManagedPipeline::Callbacks{});
  program_->setState(PipelineState::INITIALIZING, "");
  PipelineError error;
  error.recoverable = true;
  // The buses come first because source branches join them, and everything is connected before the
  // start. A source that already has a capture pipeline is only joined to the new graph; its
  // capture is not restarted.
  bool ok = buildBuses(error);
  for (std::size_t i = 0; ok && i < sources_.size(); ++i) {
    Source& source = *sources_[i];
    if (source.pipeline) {
      ok = attachBranch(source, false, error);
    } else if (source.spec.kind == AudioSourceSpec::Kind::input && takeInputSound(source)) {
      ok = attachBranch(source, false, error);
      source.branchAttached = ok;
    }
  }
  if (ok) ok = program_->start(error, false);

  if (!ok) {
    log::warning(Subsystem::AUDIO, "Program audio could not start: " + error.message);
    // Every borrowed element pointer and held pad is cleared before program_ is reset, since they
    // refer to objects inside that graph. The sources then show the mixer's error and the timer
    // takes over.
    for (auto& source : sources_) detachBranch(*source);
    for (AuxBus& bus : auxBuses_) {
      dropPad(bus.silenceTeePad);
      dropPad(bus.silenceMixerPad);
    }
    forgetAuxGraphs();
    // The pipeline goes as a whole; its own request pads need no release.
    dropPad(programSilencePad_);
    dropPad(monitorSilencePad_);
    silenceTee_ = programMix_ = monitorMix_ = masterVolume_ = nullptr;
    program_.reset();
    for (auto& source : sources_) setSourceState(*source, "error", kMixerDown);
    scheduleProgramRetry();
    return;
  }

  programRunning_ = true;
  programAttempts_ = 0;
  installProgramHooks();
  monitor_->start();
  log::info(Subsystem::AUDIO, "Program audio running");
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Source& source = *sources_[i];
    // Sources without a capture pipeline of their own are started only now, when the program they
    // feed is running.
    if (!source.pipeline) {
      maybeStartSource(source);
    } else if (source.state == "error" && source.error == kMixerDown) {
      // Its capture ran on through the failed builds, and the first buffer
      // that makes a source live may be long past: without this it would
      // stay silent in "error" for good.
      if (source.bridge->received.load() > 0) {
        source.liveSince = steadyNowNs();
        setSourceState(source, "live", "");
      } else {
        setSourceState(source, "starting", "");
      }
    }
  }
}

void AudioMixer::installProgramHooks() {
  const std::weak_ptr<bool> alive = alive_;
  ManagedPipeline::Callbacks callbacks =
      callbacksFor_ ? callbacksFor_(kPipelineId) : ManagedPipeline::Callbacks{};
  callbacks.onError = [this, alive, report = std::move(callbacks.onError)](
                          const PipelineError& error) {
    if (report) report(error);
    // Posted so that the pipeline is retired in a later turn of the main loop and not from inside
    // its own error callback.
    postToMainLoop([this, alive, message = error.message] {
      auto flag = alive.lock();
      if (flag && *flag) onProgramFailed(message);
    });
  };
  // Installed only now: the start happened before, with no one to tell.
  program_->callbacks = std::move(callbacks);

  program_->setStatsExtender([this, alive](Json& stats, double) {
    auto flag = alive.lock();
    if (!flag || !*flag) return;
    Json sources = Json::object();
    for (const auto& source : sources_) {
      AudioBridge& bridge = *source->bridge;
      // Reading resets the maximum, so each report shows the worst lateness since the previous
      // one, while the other counters run on. 12,340,000 ns becomes 12.34 ms before the rounding.
      const int64_t lateNs = bridge.maxLateness.exchange(0);
      sources[source->id] = {
          {"buffers", bridge.received.load()},
          {"restarts", source->restarts},
          {"discontinuities", bridge.discontinuities.load()},
          {"lateBuffers", bridge.lateBuffers.load()},
          {"maxLatenessMs", tenths(static_cast<double>(lateNs) / 1e6)},
          {"driftMs", tenths(bridge.driftMs.load())},
          {"clockCorrectionPpm", std::llround(bridge.correctionPpm.load())},
      };
    }
    stats["sources"] = std::move(sources);
  });

  program_->setElementMessageHandler([this, alive](GstMessage* message) {
    auto flag = alive.lock();
    if (!flag || !*flag || !GST_MESSAGE_SRC(message)) return;
    AudioLevels levels;
    if (!parseLevelMessage(message, levels)) return;
    // Levels are told apart by the name of the element that posted them: first the program's, then
    // the aux buses', then the sources'. Messages from any other element are ignored.
    const char* name = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    const std::string_view from = name ? name : "";
    if (from == "program-level") {
      programLevels_ = levels;
      return;
    }
    for (AuxBus& bus : auxBuses_) {
      if (bus.levelName == from) {
        bus.levels = levels;
        return;
      }
    }
    for (auto& source : sources_) {
      if (source->levelName == from) source->levels = levels;
    }
  });
}

void AudioMixer::onProgramFailed(const std::string& message) {
  // One failure can post several errors. The first retires the pipeline, and those that arrive
  // before the rebuild find no program_ and end here.
  if (!program_) return;
  log::error(Subsystem::AUDIO,
             "Program audio failed: " + message + " — rebuilding it; sources keep capturing");
  retireProgram("program audio failed: " + message);
  scheduleProgramRetry();
}

void AudioMixer::scheduleProgramRetry() {
  if (programRetryTimer_) return;
  // The delay is entry 0, 1, 2 and then 3 of the table on successive failures, staying at 3 from
  // then on. A successful start sets the count back to 0, so a later failure begins with the first
  // delay again.
  const int delay = kRetryDelaysMs[static_cast<std::size_t>(std::clamp(programAttempts_, 0, 3))];
  ++programAttempts_;
  programRetryTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay),
      [](gpointer data) -> gboolean {
        const MixerRef& ref = *static_cast<MixerRef*>(data);
        if (!ref.live()) return G_SOURCE_REMOVE;
        // Must be cleared before ensureProgram(), which returns at once while a retry timer is
        // recorded.
        ref.mixer->programRetryTimer_ = 0;
        ref.mixer->ensureProgram();
        return G_SOURCE_REMOVE;
      },
      new MixerRef{this, alive_}, deleteMixerRef);
}

// Takes the program out of service without waiting for it. The bridges are detached first, so
// capture goes on while its sound no longer enters the old graph. Then all pointers into the graph
// are cleared, leaving the mixer ready for a new build as soon as the old pipeline has stopped.
void AudioMixer::retireProgram(const std::string& reason) {
  programRunning_ = false;
  for (auto& source : sources_) source->bridge->detach();
  if (!program_) return;

  auto record = std::make_unique<RetiringProgram>();
  record->pipeline = std::move(program_);
  // The held pads go with the record and are dropped once the stop has
  // completed; the graph itself goes with the pipeline.
  auto hold = [&record](GstPad*& pad) {
    if (pad) record->release.push_back(GST_OBJECT(pad));
    pad = nullptr;
  };
  for (auto& source : sources_) {
    source->appsrc = source->tee = source->programQueue = source->monitorQueue = nullptr;
    source->branchAttached = false;
    source->programGain = source->monitorGain = 0.0;
    hold(source->programPad);
    hold(source->monitorPad);
    for (auto& [busId, branch] : source->auxBranches) {
      hold(branch.teePad);
      hold(branch.mixerPad);
    }
  }
  for (AuxBus& bus : auxBuses_) {
    hold(bus.silenceTeePad);
    hold(bus.silenceMixerPad);
  }
  forgetAuxGraphs();
  hold(programSilencePad_);
  hold(monitorSilencePad_);
  silenceTee_ = programMix_ = monitorMix_ = masterVolume_ = nullptr;
  programLevels_ = AudioLevels{};

  // The record is stored before stopAsync so that the completion can find it. Moving the unique
  // pointer does not move the record or the pipeline, so `key` and `pipeline` stay valid; `key` is
  // used only for comparison.
  RetiringProgram* key = record.get();
  ManagedPipeline& pipeline = *record->pipeline;
  retiringPrograms_.push_back(std::move(record));
  pipeline.stopAsync(reason, [this, alive = std::weak_ptr<bool>(alive_), key](bool) {
    postToMainLoop([this, alive, key] {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      auto it = std::find_if(retiringPrograms_.begin(), retiringPrograms_.end(),
                             [key](const auto& entry) { return entry.get() == key; });
      if (it == retiringPrograms_.end()) return;
      (*it)->releaseObjects();
      retiringPrograms_.erase(it);
      // Whichever ends last starts the rebuild. If the retry timer fires while a pipeline is still
      // stopping, ensureProgram sets rebuildPending_ and the build happens here; if the stop ends
      // first, the flag is unset and the timer builds later.
      if (retiringPrograms_.empty() && rebuildPending_) buildProgram();
    });
  });
}

}  // namespace tolvan

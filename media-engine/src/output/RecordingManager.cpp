// The recording manager's control of started recorders: stop, pause,
// resume, live bitrate, the statistics each second, the removal of finished
// recorders, letting go of Program and the mix 5 s after the last one, and
// the finish of everything at shutdown.
#include "output/RecordingManager.h"

#include <algorithm>

#include "audio/AudioMixer.h"
#include "core/MainLoop.h"
#include "production/ProductionEngine.h"

namespace tolvan {

RecordingManager::RecordingManager(const GStreamerRuntime& runtime,
                                   const CapabilityManager& capabilities,
                                   ProductionEngine& production, AudioMixer& mixer, EventSink emit,
                                   CallbacksFactory makeCallbacks)
    : runtime_(runtime),
      capabilities_(capabilities),
      production_(production),
      mixer_(mixer),
      emit_(std::move(emit)),
      makeCallbacks_(std::move(makeCallbacks)) {}

// The alive flag goes false first, so a removal job still queued on the main loop does nothing.
// Both timers carry the bare manager and must be gone before its members are.
RecordingManager::~RecordingManager() {
  *alive_ = false;
  if (statsTimer_) g_source_remove(statsTimer_);
  if (releaseTimer_) g_source_remove(releaseTimer_);
  statsTimer_ = releaseTimer_ = 0;
  recorders_.clear();
}

Recorder* RecordingManager::findRecorder(const std::string& id) const {
  const auto found = recorders_.find(id);
  return found == recorders_.end() ? nullptr : found->second.get();
}

const Recorder* RecordingManager::find(const std::string& id) const { return findRecorder(id); }

// True means only that the id was found. The recorder stays in the map, and in the statistics,
// until `removeFinished` erases it.
bool RecordingManager::stop(const std::string& id) {
  Recorder* recorder = findRecorder(id);
  if (!recorder) return false;
  recorder->stop();
  return true;
}

// False covers two cases: no started recorder has this id, or the recorder itself refused.
bool RecordingManager::pause(const std::string& id) {
  Recorder* recorder = findRecorder(id);
  return recorder && recorder->pause();
}

bool RecordingManager::resume(const std::string& id) {
  Recorder* recorder = findRecorder(id);
  return recorder && recorder->resume();
}

bool RecordingManager::setVideoBitrate(const std::string& id, int32_t kbps) {
  Recorder* recorder = findRecorder(id);
  return recorder && recorder->setVideoBitrate(kbps);
}

Json RecordingManager::describe() const {
  Json recordings = Json::array();
  Json streams = Json::array();
  for (const auto& [id, recorder] : recorders_) {
    (recorder->spec().isStream() ? streams : recordings).push_back(recorder->describe());
  }
  return {{"recordings", std::move(recordings)}, {"streams", std::move(streams)}};
}

// ---- statistics and removal ---------------------------------------------------------

gboolean RecordingManager::onStatsTick(gpointer self) {
  auto& manager = *static_cast<RecordingManager*>(self);
  Json recordings = Json::object();
  Json streams = Json::object();
  // Finished recorders not yet removed are reported too.
  for (const auto& [id, recorder] : manager.recorders_) {
    (recorder->spec().isStream() ? streams : recordings)[id] = recorder->stats();
  }
  if (manager.emit_) {
    // A kind with no recorders sends no event, so with streams alone the app gets just
    // "stream.stats".
    if (!recordings.empty()) manager.emit_("recording.stats", {{"recordings", recordings}});
    if (!streams.empty()) manager.emit_("stream.stats", {{"streams", streams}});
  }
  return G_SOURCE_CONTINUE;
}

void RecordingManager::onFinished(const std::string& id) {
  // Called from within the recorder's own final job: it is removed only once
  // that job has returned.
  postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), id] {
    // The lock fails once the manager is destroyed, and the flag reads false while it is being
    // destroyed; `this` is touched only after both checks.
    const auto flag = alive.lock();
    if (flag && *flag) removeFinished(id);
  });
}

void RecordingManager::removeFinished(const std::string& id) {
  const auto found = recorders_.find(id);
  // The id is looked up afresh because `finishAll` may have emptied the map since the job was
  // posted; a second notice for the same id also ends here.
  if (found == recorders_.end()) return;
  const Recorder& recorder = *found->second;
  if (recorder.state() != "stopped" && recorder.state() != "error") return;
  // The last figures must go out before the erase: `recorder` refers into the map entry, and later
  // ticks no longer include it.
  if (emit_) {
    if (recorder.spec().isStream()) {
      emit_("stream.stats", {{"streams", {{id, recorder.stats()}}}});
    } else {
      emit_("recording.stats", {{"recordings", {{id, recorder.stats()}}}});
    }
  }
  recorders_.erase(found);
  if (!recorders_.empty()) return;
  if (statsTimer_) g_source_remove(statsTimer_);
  statsTimer_ = 0;
  releaseProducersLater();
}

void RecordingManager::releaseProducersLater() {
  // A timer already running is not restarted, so the delay counts from the call that armed it. A
  // waiting start in `pending_` still needs the producers and blocks the release.
  if (!recorders_.empty() || !pending_.empty() || releaseTimer_ != 0) return;
  releaseTimer_ = g_timeout_add(kReleaseDelayMs, onReleaseTimer, this);
}

gboolean RecordingManager::onReleaseTimer(gpointer self) {
  auto& manager = *static_cast<RecordingManager*>(self);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten here; a stale one would
  // keep `releaseProducersLater` from ever arming again.
  manager.releaseTimer_ = 0;
  // Checked again because a start may have arrived during the delay.
  if (manager.recorders_.empty() && manager.pending_.empty()) {
    manager.production_.setKeepAlive(kKeepAliveKey, false);
    manager.mixer_.setKeepAlive(kKeepAliveKey, false);
  }
  return G_SOURCE_REMOVE;
}

// ---- shutdown ------------------------------------------------------------------------

void RecordingManager::finishAll() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(kShutdownBudgetMs);
  for (auto& [id, recorder] : recorders_) {
    // What remains of the shared budget, negative once the deadline has passed. If the first
    // recorder takes 1800 ms of the 2500, the second gets 700; if it takes 2450, the remaining 50
    // is raised to the 100 ms minimum, so the whole can overrun the budget slightly.
    const int64_t left =
        duration_cast<nanoseconds>(deadline - steady_clock::now()).count() / 1000000;
    // `onFinished` only posts the removal, so it doesn't alter the map under this loop.
    recorder->finishBlocking(static_cast<int>(std::max<int64_t>(left, kShutdownMinimumMs)));
  }
  recorders_.clear();
  // Waiting starts are dropped unanswered: the engine is going away.
  pending_.clear();
  if (statsTimer_) g_source_remove(statsTimer_);
  if (releaseTimer_) g_source_remove(releaseTimer_);
  // Zeroed so that the destructor doesn't remove the same sources again.
  statsTimer_ = releaseTimer_ = 0;
}

}  // namespace tolvan

// Starting a recording or stream: the refusals that change nothing, the
// keep-alive of Program and the mix, the wait for Program (50 ms apart, 3 s
// from the request), the encode plans, the loading of the plug-ins of its
// encoders, parsers and muxer (off the main loop, when not loaded yet) and
// the recorder's own start. Checks after the wait run in a fixed order, so a
// request failing several gets the first: Program, the source picture, the
// encoders, the sound, the recorder.
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioMixer.h"
#include "capabilities/CapabilityManager.h"
#include "core/MainLoop.h"
#include "gst/FactoryLoading.h"
#include "gst/GStreamerRuntime.h"
#include "output/RecordingManager.h"
#include "output/VideoEncodePlan.h"
#include "production/ProductionEngine.h"
#include "production/Scenes.h"

namespace tolvan {
namespace {

constexpr const char* kStartFailed = "PIPELINE_START_FAILED";
constexpr const char* kNotFound = "NOT_FOUND";

// "No working hardware H.264 encoder for 1920x1080 on this PC".
std::string noEncoderText(const RecordingSpec& spec, int32_t width, int32_t height) {
  std::string text = "No working";
  if (spec.encoder == "gpu") text += " hardware";
  if (spec.encoder == "cpu") text += " software";
  text += spec.videoCodec == "h265" ? " HEVC" : " H.264";
  return text + " encoder for " + std::to_string(width) + "x" + std::to_string(height) +
         " on this PC";
}

}  // namespace

void RecordingManager::start(const std::string& id, RecordingSpec spec, StartCallback done) {
  auto refuse = [&done](const char* code, const std::string& message) {
    if (done) done(false, nullptr, StartError{code, message, false});
  };
  if (recorders_.count(id) || pending_.count(id)) {
    refuse("BAD_REQUEST", "A recording with id " + id + " is already running");
    return;
  }
  // None can be found before the runtime links the scenes.
  if (spec.source == "scene" && !(scenes && scenes->find(spec.sceneId))) {
    refuse(kNotFound, "No scene " + spec.sceneId);
    return;
  }
  const char* muxer = muxerElement(spec.container);
  if (!muxer || !runtime_.hasElement(muxer)) {
    refuse(kNotFound,
           "The " + spec.container + " muxer (" + (muxer ? muxer : "?") + ") isn't installed");
    return;
  }
  if (spec.audioCodec == "aac" && !aacEncoderElement(runtime_)) {
    refuse(kNotFound, spec.isStream()
                          ? "No AAC encoder is installed"
                          : "No AAC encoder is installed — choose PCM audio (MOV or MKV)");
    return;
  }
  holdProducers();
  pending_[id] = PendingStart{std::move(spec), std::move(done),
                              std::chrono::steady_clock::now() + kProgramWait};
  attemptStart(id);
}

void RecordingManager::holdProducers() {
  if (releaseTimer_ != 0) g_source_remove(releaseTimer_);
  releaseTimer_ = 0;
  production_.setKeepAlive(kKeepAliveKey, true);
  mixer_.setKeepAlive(kKeepAliveKey, true);
}

void RecordingManager::attemptStart(const std::string& id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  const PendingStart& pending = found->second;

  const std::optional<CompositionBackend>& backend = production_.compositionBackend();
  if (!backend) {
    if (std::chrono::steady_clock::now() < pending.deadline) {
      postToMainLoopAfter(kProgramRetryMs, [this, alive = std::weak_ptr<bool>(alive_), id] {
        const auto flag = alive.lock();
        if (flag && *flag) attemptStart(id);
      });
      return;
    }
    failStart(id, {kStartFailed,
                   std::string("Program couldn't start in the media engine, so there's nothing "
                               "to ") +
                       (pending.spec.kind == "stream" ? "stream" : "record"),
                   true});
    return;
  }

  RecordingSpec spec = pending.spec;
  if (!sourceSize(id, spec)) return;
  const int32_t width = spec.width.value_or(spec.sourceWidth);
  const int32_t height = spec.height.value_or(spec.sourceHeight);

  std::vector<VideoEncodePlan> plans;
  if (spec.videoCodec == "raw") {
    plans.push_back(externalEncoderPlan());
  } else {
    plans = planVideoEncoding(capabilities_.encoders(), spec, &*backend, width, height);
  }
  if (plans.empty()) {
    if (capabilities_.probing()) {
      failStart(id, {"BUSY",
                     "The media engine is still testing this PC's encoders — try again in a few "
                     "seconds",
                     true});
    } else {
      failStart(id, {kNotFound, noEncoderText(spec, width, height), false});
    }
    return;
  }

  std::string error;
  std::shared_ptr<MediaTap> sound = mixer_.busTap(spec.audioBus, error);
  if (!sound) {
    failStart(id, {kNotFound, error, false});
    return;
  }
  const char* aac = spec.audioCodec == "aac" ? aacEncoderElement(runtime_) : nullptr;
  // Every check passed. What the build makes first of a plug-in of its own
  // (the first plan's encoder and its parser, the AAC encoder and its
  // parser, the muxer and an MP4 or MOV file's splitter) is made ready off
  // the main loop (FactoryLoading.h), then the start comes back here; only
  // once, so a plug-in that fails to load fails the build as before.
  if (!found->second.factoriesPrepared) {
    std::vector<std::string> factories = {plans.front().encoderInfo.element,
                                          muxerElement(spec.container)};
    if (spec.videoCodec != "raw") {
      factories.emplace_back(spec.videoCodec == "h265" ? "h265parse" : "h264parse");
    }
    if (aac) factories.insert(factories.end(), {aac, "aacparse"});
    if (!spec.isStream() && (spec.container == "mp4" || spec.container == "mov")) {
      factories.emplace_back("splitmuxsink");
    }
    if (!factoriesReady(factories)) {
      found->second.factoriesPrepared = true;
      prepareFactoriesOffMainLoop(std::move(factories),
                                  [this, alive = std::weak_ptr<bool>(alive_), id] {
                                    const auto flag = alive.lock();
                                    if (flag && *flag) attemptStart(id);
                                  });
      return;
    }
  }
  std::shared_ptr<MediaTap> picture = pictureTap(spec);

  auto recorder = std::make_unique<Recorder>(
      id, spec, std::move(plans), aac ? aac : "", *backend, width, height, std::move(picture),
      std::move(sound),
      [emit = emit_](const std::string& event, const Json& data) {
        if (emit) emit(event.c_str(), data);
      },
      makeCallbacks_,
      [this, alive = std::weak_ptr<bool>(alive_), id] {
        const auto flag = alive.lock();
        if (flag && *flag) onFinished(id);
      });
  if (!recorder->start(error)) {
    failStart(id, {kStartFailed, error, false});
    return;
  }

  StartCallback done = std::move(found->second.callback);
  pending_.erase(found);
  Json description = recorder->describe();
  recorders_[id] = std::move(recorder);
  if (statsTimer_ == 0) statsTimer_ = g_timeout_add(kStatsIntervalMs, onStatsTick, this);
  if (done) done(true, std::move(description), StartError{});
}

bool RecordingManager::sourceSize(const std::string& id, RecordingSpec& spec) {
  if (spec.source == "scene") {
    const auto size = scenes ? scenes->size(spec.sceneId) : std::nullopt;
    if (!size) {
      failStart(id, {kNotFound, "No scene " + spec.sceneId, false});
      return false;
    }
    spec.sourceWidth = size->first;
    spec.sourceHeight = size->second;
    return true;
  }
  if (spec.source == "portrait") {
    const std::optional<ProgramFormat> portrait = production_.portraitFormat();
    if (!portrait) {
      failStart(id, {kNotFound, "Portrait Program isn't on in the media engine", false});
      return false;
    }
    spec.sourceWidth = portrait->width;
    spec.sourceHeight = portrait->height;
    return true;
  }
  spec.sourceWidth = production_.programFormat().width;
  spec.sourceHeight = production_.programFormat().height;
  return true;
}

std::shared_ptr<MediaTap> RecordingManager::pictureTap(const RecordingSpec& spec) const {
  if (spec.source == "scene") return scenes ? scenes->tap(spec.sceneId) : nullptr;
  if (spec.source == "preview") return production_.previewTap();
  if (spec.source == "portrait") return production_.portraitTap();
  return production_.programTap();
}

void RecordingManager::failStart(const std::string& id, StartError error) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  StartCallback done = std::move(found->second.callback);
  pending_.erase(found);
  releaseProducersLater();
  if (done) done(false, nullptr, std::move(error));
}

}  // namespace tolvan

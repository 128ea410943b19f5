// Failing inputs and trying them again: one input's failure retires its
// pipeline and schedules a reopen after 1, 2, 5 and then every 10 s, while
// Preview and Program run on.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "core/Log.h"

namespace tolvan {

namespace {

// What a retry timer holds: the input's id, looked up again when it fires.
struct RetryRef {
  ProductionEngine* engine;
  std::weak_ptr<bool> alive;
  std::string inputId;
};

// The watchdog's limits, in steady-clock nanoseconds.
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kAudioOnlyAfterNs = kSecondNs;
constexpr int64_t kRepeatAfterNs = 400'000'000;
constexpr int64_t kSignalGraceNs = 10 * kSecondNs;
constexpr int64_t kNoPictureNs = 10 * kSecondNs;
constexpr int64_t kRetryResetNs = 10 * kSecondNs;
constexpr int64_t kOpeningLimitNs = 15 * kSecondNs;

}  // namespace

void ProductionEngine::failInput(Input& input, const std::string& message) {
  // Already being handled: its pipeline was retired and a retry or the end
  // of that stop will bring it back.
  if (!input.pipeline && (input.retryTimer != 0 || input.retiring)) return;
  log::warning(Subsystem::INPUT,
               "Input " + input.id + " failed: " + message + " — Preview/Program keep running");
  const bool live = input.state == "live";
  Json record = sourceDiagnostics(input.id, input.source);
  record["result"] = "failed";
  record["stage"] = live ? "after-first-frame" : "before-first-frame";
  record["firstFrame"] = live;
  record["error"] = message;
  log::warning(Subsystem::INPUT, "Source pipeline " + dumpJson(record));
  retireInputPipeline(input, "input failed: " + message, false);
  scheduleRetry(input, message);
}

void ProductionEngine::scheduleRetry(Input& input, const std::string& message) {
  if (input.retryTimer) g_source_remove(input.retryTimer);
  const int32_t delayMs = kRetryDelaysMs[static_cast<size_t>(std::clamp(input.retryAttempt, 0, 3))];
  ++input.retryAttempt;
  input.retryTimer =
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delayMs),
                         &ProductionEngine::onInputRetry, new RetryRef{this, alive_, input.id},
                         [](gpointer data) { delete static_cast<RetryRef*>(data); });
  setInputState(input, "error",
                message + " — trying again in " + std::to_string((delayMs + 500) / 1000) + " s",
                delayMs);
}

gboolean ProductionEngine::onInputRetry(gpointer data) {
  const RetryRef& ref = *static_cast<RetryRef*>(data);
  auto flag = ref.alive.lock();
  if (!flag || !*flag) return G_SOURCE_REMOVE;
  Input* input = ref.engine->find(ref.inputId);
  if (!input) return G_SOURCE_REMOVE;
  input->retryTimer = 0;
  ++input->restarts;
  ref.engine->setInputState(*input, "starting", "");
  ref.engine->maybeStartInput(*input);
  return G_SOURCE_REMOVE;
}

Json ProductionEngine::sourceDiagnostics(const std::string& id, const InputSource& source) {
  const Json device = source.deviceJson();
  auto text = [&device](const char* key) {
    const auto it = device.find(key);
    return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Json record = {{"inputId", id},
                 {"type", InputPipeline::kindName(source)},
                 {"name", text("name")},
                 {"id", text("id")},
                 {"api", text("api")}};
  if (source.kind == InputSource::kCapture && source.device.kind != "card") {
    record["requestedMode"] = source.sourceMode.toJson();
  }
  return record;
}

void ProductionEngine::checkInputs() {
  const int64_t now = clock_.steadyNs();
  for (auto& owned : inputs_) {
    Input& input = *owned;
    if (!input.pipeline) continue;
    const int32_t kind = input.source.kind;
    const bool file = kind == InputSource::kFile;
    const bool paused = file && input.source.file.paused;
    // A file cued to start later shows its cued picture and nothing more
    // until then, and gets a returning signal's grace after it.
    const bool cued = file && input.cuedStartNs && now < *input.cuedStartNs + kSignalGraceNs;
    const int64_t last = input.frameBridge ? input.frameBridge->lastArrivalNs.load() : 0;

    if (input.state == "starting" && file && now - input.openedAtNs > kAudioOnlyAfterNs) {
      // A file with sound and no picture is live once it has had a second
      // to show its picture.
      const Json report = input.pipeline->playback();
      const auto flag = [&report](const char* key) {
        return report.is_object() && report.value(key, false) == true;
      };
      if (flag("hasAudio") && !flag("hasVideo")) {
        input.liveSinceNs = now;
        applyAlphas();
        setInputState(input, "live", "");
        reportPlayback(input, true);
        continue;
      }
    }

    if (input.state == "live") {
      applyAlphas();
      const bool mayFallSilent = kind == InputSource::kScreen || kind == InputSource::kNdi ||
                                 kind == InputSource::kMirror;
      // A paused file sends nothing either: the picture it kept is repeated
      // too, since the one shown again when a rebuilt production starts can
      // reach a busy compositor after its time and be dropped.
      if ((mayFallSilent || paused) && last >= 1 && now - last > kRepeatAfterNs) {
        input.frameBridge->repeatLast();
      }
      const bool excused = mayFallSilent || input.signal == false ||
                           (input.signalSinceNs >= 1 && now - input.signalSinceNs < kSignalGraceNs) ||
                           (file && (paused || input.ended || cued));
      if (file) reportPlayback(input, false);
      if (!excused && last >= 1 && now - last > kNoPictureNs) {
        failInput(input, "no picture for " + std::to_string(kNoPictureNs / kSecondNs) + " s");
      } else if (input.retryAttempt >= 1 && now - input.liveSinceNs > kRetryResetNs) {
        input.retryAttempt = 0;
      }
      continue;
    }

    if (input.state == "starting") {
      if (input.signal == false || kind == InputSource::kShared || paused || cued) continue;
      if (now - input.openedAtNs <= kOpeningLimitNs) continue;
      failInput(input, "no picture within " + std::to_string(kOpeningLimitNs / kSecondNs) +
                           " s of opening");
    }
  }
}

}  // namespace tolvan

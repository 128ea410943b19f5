// Media files and still images: adding them, their playback controls (pause,
// loop, seek, a start at a wall-clock time) and the "input.playback" report.
// A timed start waits on the clock's timer and then posts itself to the main
// loop, where it runs only while no later control came in.
#include <sys/stat.h>

#include <memory>

#include "audio/AudioBridge.h"
#include "core/Log.h"
#include "production/ProductionEngine.h"

namespace tolvan {

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

bool regularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

bool ProductionEngine::addFile(const std::string& id, const FileConfig& settings,
                               std::string& error) {
  if (hasInput(id)) {
    error = "Input " + id + " already exists";
    return false;
  }
  if (!regularFile(settings.path)) {
    error = "There's no file at " + settings.path;
    return false;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kFile;
  input->source.file = settings;
  if (settings.image) {
    // A still image is always shown and has no sound.
    input->source.file.paused = false;
  } else {
    input->audioBridge = std::make_shared<AudioBridge>();
  }
  log::info(Subsystem::INPUT, std::string(settings.image ? "Image " : "File ") + id + ": " +
                                  settings.path + (settings.loop ? " (loop)" : "") +
                                  (settings.paused ? " (paused)" : ""));
  addInput(std::move(input));
  return true;
}

bool ProductionEngine::setPlayback(const std::string& id, std::optional<bool> paused,
                                   std::optional<bool> loop, std::optional<int64_t> positionMs,
                                   std::optional<double> startAtMs) {
  Input* input = find(id);
  if (!input || input->source.kind != InputSource::kFile || input->source.file.image) return false;
  const uint64_t sequence = ++input->playbackSequence;
  cancelTimed(input->playbackTimer);
  InputPipeline* pipeline = input->pipeline.get();
  FileConfig& file = input->source.file;

  const double nowMs = clock_.epochMs();
  const bool timedStart = paused == false && startAtMs && positionMs && *startAtMs > nowMs;
  // Waiting by this engine's clock, which the cue's time was given on, or by
  // the pipeline's own hold.
  const bool waiting = (input->cuedStartNs && clock_.steadyNs() < *input->cuedStartNs) ||
                       (pipeline ? pipeline->waitsForItsTime()
                                 : input->cue && input->cue->atMs && *input->cue->atMs > nowMs);
  // Any control ends the watchdog's patience with a cued file.
  input->cuedStartNs.reset();
  if (waiting && !timedStart) {
    // Any other control supersedes a timed start: its wait ends where it
    // stands, on the cued picture, paused, and the control goes on from
    // there.
    file.paused = true;
    if (pipeline) pipeline->setPaused(true);
    if (input->cue) input->cue->atMs.reset();
  }

  if (paused == false && startAtMs) {
    const double now = nowMs;
    if (positionMs && *startAtMs > now) {
      // Cued: the picture at the position shows at the time.
      if (loop) {
        file.loop = *loop;
        if (pipeline) pipeline->setLoop(*loop);
      }
      input->ended = false;
      file.paused = false;
      if (input->state == "starting") input->openedAtNs = clock_.steadyNs();
      if (pipeline) {
        pipeline->playAt(*positionMs * kNsPerMs, *startAtMs, now);
      } else {
        input->cue = FileCue{*positionMs * kNsPerMs, *startAtMs};
      }
      input->cuedStartNs = clock_.steadyNs() + static_cast<int64_t>((*startAtMs - now) * 1e6);
      reportPlayback(*input, true);
      return true;
    }
    if (*startAtMs > now) {
      // Held still until the time, when it resumes unless a later control
      // moved the sequence on.
      atEpochMs(*startAtMs, input->playbackTimer, [this, id, sequence] {
        Input* target = find(id);
        if (!target || target->playbackSequence != sequence) return;
        setPlayback(id, false, std::nullopt, std::nullopt, std::nullopt);
      });
      paused = true;
    }
  }

  if (loop) {
    file.loop = *loop;
    if (pipeline) pipeline->setLoop(*loop);
    if (*loop) input->ended = false;
  }
  if (positionMs) {
    input->ended = false;
    if (pipeline) {
      pipeline->seek(*positionMs * kNsPerMs);
    } else {
      input->cue = FileCue{*positionMs * kNsPerMs, std::nullopt};
    }
  }
  if (paused) {
    // Pausing calls off a kept cue's time, as a pipeline's pause does.
    if (*paused && input->cue) input->cue->atMs.reset();
    if (!*paused) {
      input->ended = false;
      if (file.paused && input->state == "starting") input->openedAtNs = clock_.steadyNs();
    }
    file.paused = *paused;
    if (pipeline) pipeline->setPaused(*paused);
  }
  reportPlayback(*input, true);
  return true;
}

void ProductionEngine::reportPlayback(Input& input, bool force) {
  const FileConfig& file = input.source.file;
  if (input.source.kind != InputSource::kFile || file.image) return;
  Json record = input.pipeline ? input.pipeline->playback() : Json(nullptr);
  if (record.is_null()) {
    // Until a pipeline runs, where a kept cue will land.
    const Json position =
        input.cue ? Json(landingOf(file, input.cue->positionNs) / kNsPerMs) : Json(nullptr);
    record = {{"positionMs", position}, {"durationMs", nullptr}, {"paused", file.paused},
              {"ended", input.ended},  {"loop", file.loop},      {"hasVideo", false},
              {"hasAudio", false}};
  } else {
    record["ended"] = input.ended;
  }
  std::string text = record.dump();
  if (!force && text == input.playbackState) return;
  input.playbackState = std::move(text);
  record["inputId"] = input.id;
  if (eventSink_) eventSink_("input.playback", std::move(record));
}

}  // namespace tolvan

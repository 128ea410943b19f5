// What happens to a failing source: its capture pipeline is retired without
// blocking and a new one is tried after 1, 2, 5, then every 10 s, until 10 s
// of live sound bring the delay back to 1 s. The health check (every 50th
// tick) fails a capture that never delivers, stops delivering or crackles;
// a source that keeps crackling is reopened at most three times in ten
// minutes. A failing source never stops the mix or the other sources.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"
#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kFirstSoundNs = 10 * kSecondNs;
constexpr int64_t kSilenceNs = 3 * kSecondNs;
constexpr int64_t kSettledNs = 10 * kSecondNs;
constexpr int64_t kCrackleWindowNs = kSecondNs;
constexpr int64_t kCrackleRate = 10;  // broken buffers a second
constexpr int kCrackleWindows = 2;
constexpr int64_t kReopenWindowNs = 600 * kSecondNs;
constexpr int kMostReopens = 3;

// A test seam: TOLVAN_ENGINE_TEST_AUDIO_RETRY_MS puts every retry of a
// source that many milliseconds after its failure, so that a test can watch
// a source fail and retry fifty times in seconds rather than minutes.
int retryDelayMs(int attempts) {
  static const int stated = [] {
    const char* value = std::getenv("TOLVAN_ENGINE_TEST_AUDIO_RETRY_MS");
    return value && *value ? std::clamp(std::atoi(value), 0, 10000) : 0;
  }();
  if (stated > 0) return stated;
  return AudioMixer::kRetryDelaysMs[static_cast<std::size_t>(std::clamp(attempts, 0, 3))];
}

}  // namespace

void AudioMixer::failSource(Source& source, const std::string& message) {
  // A late report of a pipeline already retired.
  if (!source.pipeline && (source.retryTimer || source.retiring)) return;
  log::warning(Subsystem::AUDIO,
               "Audio source " + source.id + " failed: " + message + " — the mix keeps running");
  retireSourcePipeline(source, "audio source failed: " + message);
  scheduleRetry(source, message);
}

void AudioMixer::scheduleRetry(Source& source, const std::string& message) {
  if (source.retryTimer) g_source_remove(source.retryTimer);
  const int delay = retryDelayMs(source.attempts);
  ++source.attempts;
  source.retryTimer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay),
      [](gpointer data) -> gboolean {
        const SourceRef& ref = *static_cast<SourceRef*>(data);
        if (Source* found = ref.source()) ref.mixer.mixer->onRetryTimer(*found);
        return G_SOURCE_REMOVE;
      },
      new SourceRef{{this, alive_}, source.id}, deleteSourceRef);
  setSourceState(source, "error",
                 message + " — trying again in " + std::to_string((delay + 500) / 1000) + " s",
                 delay);
}

void AudioMixer::onRetryTimer(Source& source) {
  source.retryTimer = 0;
  ++source.restarts;
  setSourceState(source, "starting", "");
  maybeStartSource(source);
}

void AudioMixer::retireSourcePipeline(Source& source, const std::string& reason) {
  detachBranch(source);
  source.levels = AudioLevels{};
  if (!source.pipeline) return;

  auto entry = std::make_unique<RetiringSource>();
  entry->sourceId = source.id;
  entry->serial = source.serial;
  entry->pipeline = std::move(source.pipeline);
  source.retiring = true;
  RetiringSource* key = entry.get();
  AudioInputPipeline& pipeline = *entry->pipeline;
  retiringSources_.push_back(std::move(entry));
  pipeline.stopAsync(reason, [this, alive = std::weak_ptr<bool>(alive_), key](bool) {
    postToMainLoop([this, alive, key] {
      if (MixerRef{this, alive}.live()) onSourceRetired(key);
    });
  });
}

void AudioMixer::onSourceRetired(RetiringSource* key) {
  const auto it = std::find_if(retiringSources_.begin(), retiringSources_.end(),
                               [key](const auto& entry) { return entry.get() == key; });
  if (it == retiringSources_.end()) return;
  const std::string id = (*it)->sourceId;
  const uint64_t serial = (*it)->serial;
  retiringSources_.erase(it);
  // Only the record that retired the pipeline waited for it: a source
  // removed and added again under the same id is another record.
  Source* source = find(id);
  if (!source || source->serial != serial) return;
  source->retiring = false;
  maybeStartSource(*source);
}

void AudioMixer::checkSourceHealth(int64_t nowNs) {
  for (const auto& entry : sources_) {
    Source& source = *entry;
    if (!source.pipeline) continue;  // an input's sound, or waiting for a retry
    if (source.state == "starting" && nowNs - source.openedAt > kFirstSoundNs) {
      failSource(source, "no sound within 10 s of opening");
    } else if (source.state == "live") {
      const int64_t lastPush = source.bridge->lastPush.load();
      if (lastPush > 0 && nowNs - lastPush > kSilenceNs) {
        failSource(source, "no sound for 3 s");
      } else if (!watchForCrackle(source, nowNs) && source.attempts > 0 &&
                 nowNs - source.liveSince > kSettledNs) {
        source.attempts = 0;
      }
    }
    if (source.state != "live") source.crackleWindowStart = 0;
  }
}

bool AudioMixer::watchForCrackle(Source& source, int64_t nowNs) {
  const AudioBridge& bridge = *source.bridge;
  const uint64_t broken = bridge.discontinuities.load() + bridge.lateBuffers.load() +
                          static_cast<uint64_t>(std::max<int64_t>(source.overruns->load(), 0));
  if (source.crackleWindowStart == 0) {
    source.crackleWindowStart = nowNs;
    source.crackleBase = broken;
    source.crackleSeconds = 0;
    return false;
  }
  const int64_t windowNs = nowNs - source.crackleWindowStart;
  if (windowNs < kCrackleWindowNs) return false;
  const auto rate = static_cast<int64_t>(static_cast<double>(broken - source.crackleBase) /
                                         (static_cast<double>(windowNs) / 1e9));
  source.crackleWindowStart = nowNs;
  source.crackleBase = broken;
  source.crackleSeconds = rate < kCrackleRate ? 0 : source.crackleSeconds + 1;
  if (source.crackleSeconds < kCrackleWindows) return false;

  source.crackleSeconds = 0;
  if (source.reopenWindowStart == 0 || nowNs - source.reopenWindowStart > kReopenWindowNs) {
    source.reopenWindowStart = nowNs;
    source.reopens = 0;
  } else if (source.reopens >= kMostReopens) {
    if (source.reopens == kMostReopens) {
      // Once per window: the count moves past the limit.
      source.reopens = kMostReopens + 1;
      log::warning(Subsystem::AUDIO, "Audio source " + source.id + " still crackles after " +
                                         std::to_string(kMostReopens) +
                                         " reopens in 10 minutes: leaving it running");
    }
    return false;
  }
  ++source.reopens;
  log::warning(Subsystem::AUDIO, "Audio source " + source.id + " is crackling (" +
                                     std::to_string(rate) + " broken buffers a second for " +
                                     std::to_string(kCrackleWindows) + " s): reopening it");
  failSource(source, "The sound was crackling, so it was restarted");
  return true;
}

}  // namespace tolvan

#include "support/MixerAccess.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolvan::test {
namespace {

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AudioMixer::Source& append(AudioMixer& mixer, std::unique_ptr<AudioMixer::Source> record) {
  record->bridge = std::make_shared<AudioBridge>();
  record->bridge->setFollowClock(true);
  AudioMixer::Source& source = *record;
  MixerAccess::sources(mixer).push_back(std::move(record));
  return source;
}

}  // namespace

MixerAccess::Source& MixerAccess::addRecord(AudioMixer& mixer, const std::string& id,
                                            AudioSourceControls controls) {
  auto record = std::make_unique<Source>();
  record->id = id;
  record->spec.kind = AudioSourceSpec::Kind::testTone;
  record->controls = std::move(controls);
  Source& source = append(mixer, std::move(record));
  if (!mixer.programRunning_) mixer.ensureProgram();
  return source;
}

MixerAccess::Source& MixerAccess::addTestTone(AudioMixer& mixer, const std::string& id,
                                              double frequency, AudioSourceControls controls) {
  auto record = std::make_unique<Source>();
  record->id = id;
  record->spec.kind = AudioSourceSpec::Kind::testTone;
  record->spec.frequency = frequency;
  record->controls = std::move(controls);
  Source& source = append(mixer, std::move(record));

  // As the mixer's own capture events will: found again by id, never after
  // the mixer is gone.
  const std::weak_ptr<bool> alive = mixer.aliveFlag();
  AudioInputPipeline::Events events{
      [&mixer, alive, id] {
        auto flag = alive.lock();
        Source* found = flag && *flag ? mixer.find(id) : nullptr;
        if (!found || found->state == "live") return;
        found->liveSince = steadyNow();
        mixer.setSourceState(*found, "live", "");
      },
      [id](const std::string& message) {
        ADD_FAILURE() << "test tone " << id << " failed: " << message;
      },
      [&mixer, alive, id](const AudioLevels& levels) {
        auto flag = alive.lock();
        Source* found = flag && *flag ? mixer.find(id) : nullptr;
        if (found && !found->appsrc) found->levels = levels;
      }};
  auto pipeline = std::make_unique<AudioInputPipeline>(id, source.spec, source.bridge);
  PipelineError error;
  if (!pipeline->start(mixer.callbacksFor_("audio:" + id), std::move(events), error)) {
    ADD_FAILURE() << "test tone " << id << " did not start: " << error.message;
    return source;
  }
  source.pipeline = std::move(pipeline);
  source.openedAt = steadyNow();
  if (mixer.programRunning_) {
    if (!mixer.attachBranch(source, true, error)) {
      ADD_FAILURE() << "test tone " << id << " was not attached: " << error.message;
    }
  } else {
    mixer.ensureProgram();
  }
  return source;
}

}  // namespace tolvan::test

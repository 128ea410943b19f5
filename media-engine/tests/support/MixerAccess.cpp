/*
 * Puts sources straight into the mixer's own list, so that a test gets a record to work on. One
 * path fills a record by hand and bypasses the mixer's add request; the other goes through that
 * request and finds the result by id. Both hand back a reference to a record that the mixer owns.
 */
#include "support/MixerAccess.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tolvan::test {

MixerAccess::Source& MixerAccess::addRecord(AudioMixer& mixer, const std::string& id,
                                            AudioSourceControls controls) {
  auto record = std::make_unique<Source>();
  record->id = id;
  record->spec.kind = AudioSourceSpec::Kind::testTone;
  record->controls = std::move(controls);
  record->serial = ++mixer.sourceSerial_;
  record->bridge = std::make_shared<AudioBridge>();
  record->bridge->setFollowClock(true);
  // As if a device lookup were pending that never answers: the mixer leaves
  // the record alone.
  record->lookupTicket = UINT64_MAX;
  // Taken before the move; the record itself stays put on the heap when the list later grows.
  Source& source = *record;
  mixer.sources_.push_back(std::move(record));
  if (!mixer.programRunning_) mixer.ensureProgram();
  return source;
}

MixerAccess::Source& MixerAccess::addTestTone(AudioMixer& mixer, const std::string& id,
                                              double frequency, AudioSourceControls controls) {
  AudioSourceSpec spec;
  spec.kind = AudioSourceSpec::Kind::testTone;
  spec.frequency = frequency;
  std::string message;
  EXPECT_TRUE(mixer.addSource(id, spec, controls, message)) << message;
  return *mixer.find(id);
}

}  // namespace tolvan::test

// The readers of the audio requests' parameters: what a new source
// captures, a source's mix controls and a processing chain. Each reads over
// the destination's current values (absent keys keep them) and returns false
// with a message fit for the request's error; a failed read may have changed
// part of the destination, so callers read into a copy.
#pragma once

#include <string>
#include <vector>

#include "audio/AudioBusConfig.h"
#include "audio/AudioProcessingParams.h"
#include "audio/AudioSourceControls.h"
#include "audio/AudioSourceSpec.h"
#include "core/Json.h"

namespace tolvan {

// What "audio.addSource" asks for. A device source names its device by id
// or by name; the device itself comes from a listing.
struct AudioSourceRequest {
  AudioSourceSpec spec;
  AudioSourceControls controls;
  std::string deviceId;
  std::string deviceName;
};

// "system", else "input", else "testTone", else "deviceId"/"name"; then
// "controls".
bool readAudioSourceRequest(const Json& params, AudioSourceRequest& out, std::string& error);

// "gain", "includeInMix", "muted", "soloed", "followsInputId" (null clears
// it) and "sends" (by bus id: "on", "level").
bool readAudioControls(const Json& from, AudioSourceControls& controls, std::string& error);

// "format", "channelMix", "balance" and the blocks "eq", "compressor",
// "gate", "autoLevel"; a block that is not an object is passed over.
bool readAudioProcessing(const Json& params, AudioProcessingParams& out, std::string& error);

// "buses": at most 16 objects, each "id" (1-32 bytes, required), "name"
// (1-64 bytes), "enabled", "gain" (0 to 2), "muted". Whether the ids are bus
// ids is the mixer's to say.
bool readAudioBuses(const Json& params, std::vector<AudioBusConfig>& out, std::string& error);

// The keys of an "autoLevel" block: "enabled", "targetDb", "maxBoostDb".
bool readAutoLevel(const Json& block, AudioProcessingParams::AutoLevel& out, std::string& error);

}  // namespace tolvan

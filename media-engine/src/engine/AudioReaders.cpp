/*
 * Turns the JSON parameters of audio requests into the structs the mixer takes, without touching
 * any mixer state. The handlers in EngineRuntime call the public readers, and these hand nested
 * objects to the small block readers above them. The innermost reader that fails writes the
 * message into the shared error string, and outer readers may put the name of what they were
 * reading in front as the failure travels back. Chains of && and || stop at the first failure, so
 * a request reports one problem at a time and later keys stay unread.
 */
#include "engine/AudioReaders.h"

#include "audio/AudioMixer.h"
#include "engine/ParamReaders.h"

namespace tolvan {
namespace {

using Kind = AudioSourceSpec::Kind;

// One more than kMaxBuses, which leaves room for a send to "master" beside one to each of 16
// buses. The message in readAudioControls spells out the 17, so the two change together.
constexpr std::size_t kMaxSends = 17;
constexpr std::size_t kMaxInputIdBytes = 128;
constexpr std::size_t kMaxDeviceIdBytes = 1024;
constexpr std::size_t kMaxDeviceNameBytes = 512;
constexpr std::size_t kMaxBuses = 16;
constexpr std::size_t kMaxBusIdBytes = 32;
constexpr std::size_t kMaxBusNameBytes = 64;

// A reader's failure, with what was being read in front.
bool prefixed(const std::string& prefix, std::string& error) {
  // The fixed false lets a caller label the error and fail in one expression. Labels stack from
  // the inside out: a bad level in the send to master ends up as "controls: sends.master: "
  // followed by the reader's own text.
  error = prefix + error;
  return false;
}

bool readTestTone(const Json& params, AudioSourceSpec& spec, std::string& error) {
  const Json& block = params.at("testTone");
  if (!block.is_object()) {
    error = "testTone must be an object";
    return false;
  }
  if (params::readNumber(block, "frequency", 20.0, 20000.0, spec.frequency, error) &&
      params::readFraction(block, "volume", spec.volume, error) &&
      params::readInt(block, "errorAfterBuffers", 0, 1'000'000, spec.errorAfterBuffers, error)) {
    return true;
  }
  return prefixed("testTone: ", error);
}

bool readSend(const std::string& busId, const Json& value, AudioSourceControls& controls,
              std::string& error) {
  // "master" is accepted by name before the mixer's id check is asked, so it can be a send target
  // whatever that check says of it.
  if (busId != "master" && !AudioMixer::validBusId(busId)) {
    error = "sends: \"" + busId + "\" isn't a bus id";
    return false;
  }
  if (!value.is_object()) {
    error = "sends." + busId + " must be an object";
    return false;
  }
  // Works on a local send that starts from what the controls hold for this bus, and stores it only
  // once both keys have been read. A request with just "level" therefore keeps "on" as it was.
  AudioSend send = controls.send(busId);
  if (!params::readBool(value, "on", send.on, error) ||
      !params::readNumber(value, "level", 0.0, 2.0, send.level, error)) {
    return prefixed("sends." + busId + ": ", error);
  }
  controls.sends[busId] = send;
  return true;
}

// Each key is written to its field as soon as it is read. When "midDb" fails, "enabled" and
// "lowDb" have already changed while "highDb" has not.
bool readEq(const Json& block, AudioProcessingParams::Eq& eq, std::string& error) {
  return params::readBool(block, "enabled", eq.enabled, error) &&
         params::readNumber(block, "lowDb", -24.0, 24.0, eq.lowDb, error) &&
         params::readNumber(block, "midDb", -24.0, 24.0, eq.midDb, error) &&
         params::readNumber(block, "highDb", -24.0, 24.0, eq.highDb, error);
}

bool readCompressor(const Json& block, AudioProcessingParams::Compressor& c, std::string& error) {
  return params::readBool(block, "enabled", c.enabled, error) &&
         params::readNumber(block, "thresholdDb", -100.0, 0.0, c.thresholdDb, error) &&
         params::readNumber(block, "ratio", 1.0, 100.0, c.ratio, error) &&
         params::readNumber(block, "attackMs", 0.0, 1000.0, c.attackMs, error) &&
         params::readNumber(block, "releaseMs", 1.0, 5000.0, c.releaseMs, error) &&
         params::readNumber(block, "makeupDb", -24.0, 48.0, c.makeupDb, error);
}

bool readGate(const Json& block, AudioProcessingParams::Gate& gate, std::string& error) {
  return params::readBool(block, "enabled", gate.enabled, error) &&
         params::readNumber(block, "thresholdDb", -100.0, 0.0, gate.thresholdDb, error) &&
         params::readNumber(block, "attackMs", 0.1, 1000.0, gate.attackMs, error) &&
         params::readNumber(block, "holdMs", 0.0, 5000.0, gate.holdMs, error) &&
         params::readNumber(block, "releaseMs", 1.0, 5000.0, gate.releaseMs, error);
}

// A block is read only when its key holds an object.
template <typename Block, typename Reader>
bool readBlock(const Json& params, const char* key, Block& block, Reader read, std::string& error) {
  // A missing key and a value of another type both count as success and leave the block untouched;
  // only a failure inside an object makes the whole read fail.
  const Json* value = params::member(params, key);
  return !value || !value->is_object() || read(*value, block, error);
}

}  // namespace

bool readAudioSourceRequest(const Json& params, AudioSourceRequest& out, std::string& error) {
  bool system = false;
  if (!params::readBool(params, "system", system, error)) return false;
  // "system": false counts the same as leaving the key out, so {"system": false, "input": "a"}
  // gives an input source. The first match decides: with both "input" and "testTone" present, the
  // tone block is never read.
  if (system) {
    out.spec.kind = Kind::system;
  } else if (params.contains("input")) {
    out.spec.kind = Kind::input;
    if (!params::readString(params, "input", kMaxInputIdBytes, true, out.spec.inputId, error)) {
      return false;
    }
  } else if (params.contains("testTone")) {
    out.spec.kind = Kind::testTone;
    if (!readTestTone(params, out.spec, error)) return false;
  } else {
    out.spec.kind = Kind::device;
    if (!params::readString(params, "deviceId", kMaxDeviceIdBytes, false, out.deviceId, error) ||
        !params::readString(params, "name", kMaxDeviceNameBytes, false, out.deviceName, error)) {
      return false;
    }
    // Both strings are read as optional above, so the rule that at least one must be there needs
    // its own test.
    if (!params.contains("deviceId") && !params.contains("name")) {
      error = "deviceId, name, testTone, input or system is required";
      return false;
    }
  }

  if (!params.contains("controls")) return true;
  const Json& controls = params.at("controls");
  if (!controls.is_object()) {
    error = "controls must be an object";
    return false;
  }
  // prefixed() runs only when the read failed, and since it returns false the expression is then
  // false too.
  return readAudioControls(controls, out.controls, error) || prefixed("controls: ", error);
}

bool readAudioControls(const Json& from, AudioSourceControls& controls, std::string& error) {
  if (!params::readNumber(from, "gain", 0.0, 2.0, controls.gain, error) ||
      !params::readBool(from, "includeInMix", controls.includeInMix, error) ||
      !params::readBool(from, "muted", controls.muted, error) ||
      !params::readBool(from, "soloed", controls.soloed, error)) {
    return false;
  }
  // The test for the key separates the two cases: an absent key keeps the input being followed,
  // while an explicit null reaches the reader and clears it.
  if (from.contains("followsInputId") &&
      !params::readNullableString(from, "followsInputId", kMaxInputIdBytes,
                                  controls.followsInputId, error)) {
    return false;
  }
  if (!from.contains("sends")) return true;
  const Json& sends = from.at("sends");
  if (!sends.is_object() || sends.size() > kMaxSends) {
    error = "sends must be an object of at most 17 buses";
    return false;
  }
  // Sends are merged by bus id, so buses the request doesn't name keep theirs. Those ahead of a
  // failing one are already stored by then.
  for (const auto& [busId, value] : sends.items()) {
    if (!readSend(busId, value, controls, error)) return false;
  }
  return true;
}

bool readAudioProcessing(const Json& params, AudioProcessingParams& out, std::string& error) {
  return params::readEnum(params, "format", {"stereo", "mono"}, out.format, error) &&
         params::readEnum(params, "channelMix", {"normal", "swap", "left", "right"},
                          out.channelMix, error) &&
         params::readNumber(params, "balance", -1.0, 1.0, out.balance, error) &&
         readBlock(params, "eq", out.eq, readEq, error) &&
         readBlock(params, "compressor", out.compressor, readCompressor, error) &&
         readBlock(params, "gate", out.gate, readGate, error) &&
         readBlock(params, "autoLevel", out.autoLevel, readAutoLevel, error);
}

// Shared by a source's processing, through readBlock, and by setAudioMaster, so a change of range
// here applies to both.
bool readAutoLevel(const Json& block, AudioProcessingParams::AutoLevel& out, std::string& error) {
  return params::readBool(block, "enabled", out.enabled, error) &&
         params::readNumber(block, "targetDb", -40.0, 0.0, out.targetDb, error) &&
         params::readNumber(block, "maxBoostDb", 0.0, 36.0, out.maxBoostDb, error);
}

bool readAudioBuses(const Json& params, std::vector<AudioBusConfig>& out, std::string& error) {
  const Json* buses = params::member(params, "buses");
  if (!buses || !buses->is_array() || buses->size() > kMaxBuses) {
    error = "buses must be an array of at most 16 buses";
    return false;
  }
  for (const Json& entry : *buses) {
    if (!entry.is_object()) {
      error = "each bus must be an object";
      return false;
    }
    AudioBusConfig bus;
    if (!params::readString(entry, "id", kMaxBusIdBytes, true, bus.id, error) ||
        !params::readString(entry, "name", kMaxBusNameBytes, false, bus.name, error) ||
        !params::readBool(entry, "enabled", bus.enabled, error) ||
        !params::readNumber(entry, "gain", 0.0, 2.0, bus.gain, error) ||
        !params::readBool(entry, "muted", bus.muted, error)) {
      return prefixed("buses: ", error);
    }
    // Appends without clearing, so the caller passes an empty vector. An empty "buses" array
    // succeeds and leaves it empty; repeated ids are passed on as they come.
    out.push_back(std::move(bus));
  }
  return true;
}

}  // namespace tolvan

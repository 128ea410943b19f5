// The recording and stream requests. A start reads every key, then checks
// the rules between them, then hands the recording to the recording
// manager, whose completion answers (possibly after Program came up).
// Stop, pause, resume and the bitrate change answer at once whether the
// recorder took them, not when it has reached the new state.
#include <cctype>
#include <cstdlib>
#include <utility>

#include "engine/EngineRuntime.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {
namespace {

constexpr const char* kSizeRule =
    "width and height must both be given (even, at least 64) or both left out";

// Accepts both letter cases and sets only a lower limit; the upper one comes from the string
// reader that fetched the text.
bool hexDigits(const std::string& text, size_t atLeast) {
  if (text.size() < atLeast) return false;
  for (const char c : text) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Both 0: not given. Otherwise both even and at least 64.
bool applySize(int32_t width, int32_t height, RecordingSpec& spec, std::string& error) {
  // The spec keeps the size it came with. If only one side is 0, as in 1920 by 0, the next test
  // refuses it, so a size is never half applied.
  if (width == 0 && height == 0) return true;
  if (width < 64 || height < 64 || width % 2 != 0 || height % 2 != 0) {
    error = kSizeRule;
    return false;
  }
  spec.width = width;
  spec.height = height;
  return true;
}

// "30000/1001": 1 to 6 digits, one slash, 1 to 6 digits; above 0 and at most
// 240 frames a second.
bool applyFramerate(const std::string& text, RecordingSpec& spec, std::string& error) {
  const size_t slash = text.find('/');
  // Checked before the conversion because strtol would also accept signs and leading spaces.
  const bool digitsOnly = text.find_first_not_of("0123456789/") == std::string::npos;
  // The test for a missing slash comes before the arithmetic on its position. For "30000/1001" the
  // slash is at 5 of 10 characters, which leaves 5 digits before it and 4 after it.
  if (!digitsOnly || slash == std::string::npos || text.find('/', slash + 1) != std::string::npos ||
      slash < 1 || slash > 6 || text.size() - slash - 1 < 1 || text.size() - slash - 1 > 6) {
    error = "framerate must be a fraction such as \"30000/1001\"";
    return false;
  }
  // At most 6 digits on each side means at most 999999, so neither strtol nor the later cast to 32
  // bits can overflow.
  const long numerator = std::strtol(text.substr(0, slash).c_str(), nullptr, 10);
  const long denominator = std::strtol(text.substr(slash + 1).c_str(), nullptr, 10);
  // The denominator is tested before the division. 30000/1001 is about 29.97 and passes, 240/1
  // just passes, and 241/1 is refused.
  if (numerator < 1 || denominator < 1 ||
      static_cast<double>(numerator) / static_cast<double>(denominator) > 240.0) {
    error = "framerate must be above 0 and at most 240";
    return false;
  }
  spec.fpsNum = static_cast<int32_t>(numerator);
  spec.fpsDen = static_cast<int32_t>(denominator);
  return true;
}

// What both kinds read last: the picture's fit and the sound's bus.
bool readFitAndBus(const Json& params, RecordingSpec& spec, std::string& error) {
  // The chain stops at the first key that fails, so `error` describes that one.
  return params::readEnum(params, "fit", {"fit", "crop"}, spec.fit, error) &&
         params::readNumber(params, "cropOffset", -1, 1, spec.cropOffset, error) &&
         params::readNumber(params, "zoom", 1, 3, spec.zoom, error) &&
         params::readNumber(params, "positionY", -1, 1, spec.positionY, error) &&
         params::readAudioBus(params, spec.audioBus, error);
}

// A recording as "recording.start" asks for it, every rule checked.
bool readRecording(const Json& params, RecordingSpec& spec, std::string& error) {
  // A size of 0 marks a side that was not given, which is why the ranges below start at 0 and
  // applySize sets the real minimum. The default frame rate passes through the same check as a
  // given one.
  int32_t width = 0, height = 0;
  std::string framerate = "30/1";
  // The source must be read before sceneId, because only the source "scene" makes that id
  // required.
  if (!params::readString(params, "path", 4096, true, spec.path, error) ||
      !params::readEnum(params, "source", {"program", "preview", "portrait", "scene"}, spec.source,
                        error) ||
      !params::readString(params, "sceneId", 64, spec.source == "scene", spec.sceneId, error) ||
      !params::readEnum(params, "container", {"mp4", "mov", "mkv", "avi"}, spec.container, error) ||
      !params::readEnum(params, "videoCodec", {"h264", "h265"}, spec.videoCodec, error) ||
      !params::readEnum(params, "encoder", {"auto", "gpu", "cpu", "external"}, spec.encoder,
                        error) ||
      !params::readInt(params, "videoBitrateKbps", 500, 400000, spec.videoBitrateKbps, error) ||
      !params::readInt(params, "port", 0, 65535, spec.port, error) ||
      !params::readString(params, "token", 128, false, spec.token, error) ||
      !params::readInt(params, "width", 0, 7680, width, error) ||
      !params::readInt(params, "height", 0, 4320, height, error) ||
      !params::readString(params, "framerate", 16, false, framerate, error) ||
      !params::readEnum(params, "audioCodec", {"aac", "pcm"}, spec.audioCodec, error) ||
      !params::readInt(params, "audioBitrateKbps", 32, 512, spec.audioBitrateKbps, error) ||
      !readFitAndBus(params, spec, error)) {
    return false;
  }
  // An external encoder fixes the container and both codecs, whatever the request asked for. This
  // has to come before the container rules below, so that they judge the values that will be used:
  // a request for avi with h265 becomes mkv with raw video and passes.
  if (spec.encoder == "external") {
    if (spec.port == 0 || !hexDigits(spec.token, 16)) {
      error = "an external recording needs port and token (at least 16 hex digits)";
      return false;
    }
    spec.container = "mkv";
    spec.videoCodec = "raw";
    spec.audioCodec = "pcm";
  } else if (spec.port != 0) {
    error = "port and token are only for encoder \"external\"";
    return false;
  }
  if (!applySize(width, height, spec, error) || !applyFramerate(framerate, spec, error)) {
    return false;
  }
  // avi takes neither h265 nor aac, and mp4 takes no pcm, while mov and mkv accept each
  // combination that gets this far. Only the first conflict is reported, so avi with both h265 and
  // aac names HEVC.
  const bool avi = spec.container == "avi";
  const char* cannot = nullptr;
  if (avi && spec.videoCodec == "h265") {
    cannot = "HEVC";
  } else if (spec.container == "mp4" && spec.audioCodec == "pcm") {
    cannot = "PCM audio";
  } else if (avi && spec.audioCodec == "aac") {
    cannot = "AAC audio";
  }
  if (cannot) {
    error = spec.container + " can't carry " + cannot;
    return false;
  }
  return true;
}

// A stream as "stream.start" asks for it, every rule checked.
bool readStream(const Json& params, RecordingSpec& spec, std::string& error) {
  int32_t width = 0, height = 0, fps = 30;
  // The stream ranges are narrower than those of a recording, and the frame rate is a whole number
  // instead of a fraction.
  if (!params::readInt(params, "port", 1, 65535, spec.port, error) ||
      !params::readString(params, "token", 128, true, spec.token, error) ||
      !params::readEnum(params, "encoder", {"auto", "gpu", "cpu", "external"}, spec.encoder,
                        error) ||
      !params::readEnum(params, "source", {"program", "portrait"}, spec.source, error) ||
      !params::readInt(params, "videoBitrateKbps", 300, 60000, spec.videoBitrateKbps, error) ||
      !params::readInt(params, "width", 0, 3840, width, error) ||
      !params::readInt(params, "height", 0, 3840, height, error) ||
      !params::readInt(params, "fps", 1, 60, fps, error) ||
      !params::readInt(params, "audioBitrateKbps", 32, 512, spec.audioBitrateKbps, error) ||
      !readFitAndBus(params, spec, error)) {
    return false;
  }
  // The reader's minimum of 1 already refuses a given 0, so a 0 here means that the key was
  // absent.
  if (spec.port == 0) {
    error = "port is required";
    return false;
  }
  // Replaces the container that handleStream set beforehand; the other encoders keep it.
  if (spec.encoder == "external") {
    spec.container = "mkv";
    spec.videoCodec = "raw";
    spec.audioCodec = "pcm";
  }
  // A stream needs the token with every encoder, whereas a recording needs it only with an
  // external one.
  if (!hexDigits(spec.token, 16)) {
    error = "token must be at least 16 hex digits";
    return false;
  }
  if (!applySize(width, height, spec, error)) return false;
  // The whole rate becomes a fraction over 1, so 30 is stored as 30/1, the form recordings use
  // too.
  spec.fpsNum = fps;
  spec.fpsDen = 1;
  return true;
}

}  // namespace

// The returned callback keeps its own copy of the request id but only a plain pointer to the
// runtime, so the runtime must still exist whenever a start completes.
RecordingManager::StartCallback EngineRuntime::startCompletion(const std::string& id) {
  return [this, id](bool ok, Json result, RecordingManager::StartError failure) {
    // A start that ends while the engine shuts down goes unanswered.
    if (shuttingDown_) return;
    if (ok) {
      respondOk(id, std::move(result));
    } else {
      respondError(id, failure.code.c_str(), failure.message, failure.recoverable);
    }
  };
}

// The state query is answered before the id is read because it needs none. After start, stop and
// pause have been matched, any other command is handled as resume.
void EngineRuntime::handleRecording(const std::string& id, const std::string& command,
                                    const Json& params) {
  if (command == "recording.getState") {
    respondOk(id, recordings_->describe());
    return;
  }
  std::string error;
  std::string recordingId;
  if (!params::readString(params, "recordingId", 128, true, recordingId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (command == "recording.start") {
    RecordingSpec spec;
    if (!readRecording(params, spec, error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    // Nothing is answered here, since the completion does it; a reply at this point would answer
    // the request twice.
    recordings_->start(recordingId, std::move(spec), startCompletion(id));
    return;
  }

  // Recordings and streams share one manager, so the kind is tested as well as the id. The
  // recorder is looked up on each call instead of being kept, because it may be gone after a
  // command.
  auto isRecording = [this, &recordingId] {
    const Recorder* recorder = recordings_->find(recordingId);
    return recorder && !recorder->spec().isStream();
  };
  if (isRecording()) {
    bool applied = false;
    if (command == "recording.stop") {
      applied = recordings_->stop(recordingId);
    } else if (command == "recording.pause") {
      applied = recordings_->pause(recordingId);
    } else {
      applied = recordings_->resume(recordingId);
    }
    // The second lookup separates two refusals. A recording that still exists but did not take the
    // command gets an answer with applied false, while one that vanished in the meantime falls
    // through to the not-found error.
    if (applied || isRecording()) {
      respondOk(id, {{"recordingId", recordingId}, {"applied", applied}});
      return;
    }
  }
  respondError(id, protocol::code::kNotFound, "No recording " + recordingId, false);
}

// Stop and bitrate changes act on an existing stream; any other command is handled as a start. All
// of them need the stream id, so it is read first.
void EngineRuntime::handleStream(const std::string& id, const std::string& command,
                                 const Json& params) {
  std::string error;
  std::string streamId;
  if (!params::readString(params, "streamId", 64, true, streamId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // The counterpart of the recording test: a recording's id is treated as unknown here.
  auto isStream = [this, &streamId] {
    const Recorder* recorder = recordings_->find(streamId);
    return recorder && recorder->spec().isStream();
  };
  const std::string notFound = "No stream output " + streamId;

  if (command == "stream.stop") {
    if (!isStream()) {
      respondError(id, protocol::code::kNotFound, notFound, false);
      return;
    }
    respondOk(id, {{"streamId", streamId}, {"applied", recordings_->stop(streamId)}});
    return;
  }
  if (command == "stream.setBitrate") {
    // Without a value, 0 would reach the encoder, which clamps it to its
    // least bitrate; a change needs a number.
    int32_t kbps = 0;
    if (!params::member(params, "videoBitrateKbps")) {
      respondError(id, protocol::code::kBadRequest, "videoBitrateKbps is required", false);
      return;
    }
    if (!params::readInt(params, "videoBitrateKbps", 100, 60000, kbps, error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    // Looked up after the value was checked, so a bad bitrate for an unknown stream is reported as
    // a bad request.
    if (!isStream()) {
      respondError(id, protocol::code::kNotFound, notFound, false);
      return;
    }
    // The bitrate in the answer is the requested one; whether it was taken shows in "applied".
    respondOk(id, {{"streamId", streamId},
                   {"applied", recordings_->setVideoBitrate(streamId, kbps)},
                   {"videoBitrateKbps", kbps}});
    return;
  }

  RecordingSpec spec;
  // Kind and container are set before reading, because readStream changes the container only for
  // an external encoder.
  spec.kind = "stream";
  spec.container = "flv";
  if (!readStream(params, spec, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  recordings_->start(streamId, std::move(spec), startCompletion(id));
}

}  // namespace tolvan

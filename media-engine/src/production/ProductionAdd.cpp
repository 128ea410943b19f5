// Adding inputs: each add operation checks its request, builds the input's
// record with the mode to capture, says what was added and hands the record
// to addInput, which starts it.
#include "production/ProductionEngine.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "audio/AudioBridge.h"
#include "core/Log.h"

namespace tolvan {

// Chooses the mode to capture and, when frames must be converted, the target. An exact match is
// tried before conversion, so a request with `convert` set causes none when the source already
// offers its mode. On false, sourceMode is left as it was.
bool ProductionEngine::resolveMode(const std::vector<CameraMode>& modes,
                                   const std::optional<CameraModeRequest>& request,
                                   InputSource& source) {
  // Cleared first, so that only the last branch below leaves a target set.
  source.conversionTarget.reset();
  if (!request) {
    const std::optional<CameraMode> best = bestCameraMode(modes);
    if (!best) return false;
    source.sourceMode = *best;
    return true;
  }
  if (const std::optional<CameraMode> exact = findCameraMode(modes, *request)) {
    source.sourceMode = *exact;
    return true;
  }
  // Without `convert`, a request that matches no mode is refused.
  if (!request->convert) return false;
  const std::optional<CameraMode> nearest = sourceModeFor(modes, *request);
  if (!nearest) return false;
  source.sourceMode = *nearest;
  // The source runs in the nearest mode while the request itself becomes the size and rate to
  // convert to.
  source.conversionTarget = *request;
  return true;
}

// Refusals all come before the record is handed over, so a failed call leaves the engine's inputs
// as they were and only fills `error`.
bool ProductionEngine::addCapture(const std::string& id, const CaptureDevice& device,
                                  const std::optional<CameraModeRequest>& request,
                                  const CaptureOptions& options, std::string& error) {
  if (hasInput(id)) {
    error = "Input " + id + " already exists";
    return false;
  }
  for (const auto& other : inputs_) {
    // A device feeds one capture input at a time. Other kinds of input are skipped, as their
    // device field isn't set from a capture device.
    if (other->source.kind == InputSource::kCapture && other->source.device.id == device.id) {
      error = "\"" + device.name + "\" is already open as input " + other->id;
      return false;
    }
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  InputSource& source = input->source;
  source.kind = InputSource::kCapture;
  source.device = device;
  source.connection = options.connection;
  source.embeddedAudio = options.embeddedAudio;

  std::string line = "Capture " + id + ": " + device.name + " (" + device.backend;
  // For a card, sourceMode and requestedMode keep their defaults, since the mode isn't known until
  // the signal comes.
  if (device.kind == "card") {
    // A card's format comes from its signal: any request is not used.
    if (options.embeddedAudio && device.embeddedAudioChannels >= 1) {
      // The bridge is made only when audio is asked for and the card has channels for it;
      // source.embeddedAudio holds the option either way. It is set up before addInput starts the
      // input.
      input->audioBridge = std::make_shared<AudioBridge>();
      input->audioBridge->setFollowClock(true);
    }
    if (!device.vendor.empty()) line += ", " + device.vendor;
    line += "), as its signal arrives";
    if (options.connection != "auto") line += " on " + options.connection;
    if (input->audioBridge) line += ", with its embedded audio";
  } else {
    // Without a request, failure means that no best mode was found in the device's list.
    if (!resolveMode(device.modes, request, source)) {
      error = "\"" + device.name + "\"" +
              (request ? " doesn't offer " + request->describe()
                       : std::string(" reports no usable capture mode"));
      return false;
    }
    // Kept as asked, beside the mode actually captured; empty when nothing was asked for.
    source.requestedMode = request;
    const CameraMode& mode = source.sourceMode;
    std::vector<std::string> offered;
    for (const CameraMode& other : device.modes) {
      // Gathers, for the log line only, the formats offered at the chosen size and rate, each
      // once. Rates are compared as written, so 60/2 and 30/1 count as different.
      if (other.width == mode.width && other.height == mode.height &&
          other.rateNumerator == mode.rateNumerator &&
          other.rateDenominator == mode.rateDenominator &&
          std::find(offered.begin(), offered.end(), other.format) == offered.end()) {
        offered.push_back(other.format);
      }
    }
    std::string offers;
    for (const std::string& format : offered) offers += (offers.empty() ? "" : ", ") + format;
    line += ", " + device.api + ") at " + mode.format + " " + std::to_string(mode.width) + "x" +
            std::to_string(mode.height) + "@" + std::to_string(mode.rate()) +
            (request && !request->format.empty() ? " as asked" : "") + " (offers " + offers + ")";
  }
  log::info(Subsystem::INPUT, line);
  // The record is given away here, and `source` and `mode` point into it, so the log line is
  // finished first.
  addInput(std::move(input));
  return true;
}

// Unlike a capture device, several test signals with the same settings can run at once; only the
// id must be new.
bool ProductionEngine::addTestSignal(const std::string& id, const TestSignalConfig& settings,
                                     const std::optional<CameraModeRequest>& request,
                                     std::string& error) {
  if (hasInput(id)) {
    error = "Input " + id + " already exists";
    return false;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  InputSource& source = input->source;
  source.kind = InputSource::kTestSignal;
  source.testSignal = settings;
  const char* format = std::getenv("TOLVAN_ENGINE_TEST_SIGNAL_FORMAT");
  // An unset variable and an empty one both give NV12.
  source.sourceMode.format = format && *format ? format : "NV12";
  source.sourceMode.compressed = false;
  source.sourceMode.width = settings.width;
  source.sourceMode.height = settings.height;
  // Whole rates only: 30 fps becomes 30/1.
  source.sourceMode.rateNumerator = settings.fps;
  source.sourceMode.rateDenominator = 1;
  // Without a request the mode filled in above simply stands. With one, resolveMode gets a list
  // holding a copy of that mode, so writing source.sourceMode can't disturb the list it is
  // choosing from.
  if (request) {
    // The test signal offers exactly one mode; with "convert" any request is
    // met by converting that mode to it.
    if (!resolveMode({source.sourceMode}, request, source)) {
      error = "The test signal doesn't offer " + request->describe();
      return false;
    }
  }
  source.requestedMode = request;

  // Logs the size and rate the signal is made at, not those it may be converted to.
  log::info(Subsystem::INPUT,
            "Test signal " + id + ": " + settings.pattern + " " + std::to_string(settings.width) +
                "x" + std::to_string(settings.height) + "@" + std::to_string(settings.fps) +
                (settings.errorAfterFrames > 0
                     ? ", fails after " + std::to_string(settings.errorAfterFrames) + " frames"
                     : std::string()));
  addInput(std::move(input));
  return true;
}

}  // namespace tolvan

// What an input's pipeline reports: its first frame, failures, signal and
// format, a quiet sender. Every callback holds the input's id, never the
// record, and does nothing once the engine or the input is gone.
#include "production/ProductionEngine.h"

#include "core/Log.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

// openInput passes the result to the pipeline's start, so each opening gets a fresh set of
// handlers bound to the same id. The record is looked up again at every call, which is why no
// handler can be left with a pointer to a removed input.
InputPipeline::Events ProductionEngine::inputEvents(const std::string& id) {
  // Wraps a handler so that it runs only while the engine lives and an input
  // has the id.
  auto forInput = [this, alive = std::weak_ptr<bool>(alive_), id](auto handler) {
    return [this, alive, id, handler](auto&&... args) {
      // An expired flag and one that holds false both mean the engine must not be touched. This
      // test comes before find because find already reads the engine's members.
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      if (Input* input = find(id)) handler(*input, args...);
    };
  };

  InputPipeline::Events events;
  events.firstFrame = forInput([this](Input& input) { onInputFirstFrame(input); });
  events.failed =
      forInput([this](Input& input, const std::string& message) { failInput(input, message); });
  // The ended mark excuses the file from the no-picture limit in checkInputs and from a bound rate
  // in rateBound. It is set before the report goes out.
  events.fileEnded = forInput([this](Input& input) {
    input.ended = true;
    reportPlayback(input, true);
  });
  // This event concerns no single input, so it tests the engine's flag itself and redraws
  // everything.
  events.windowChanged = [this, alive = std::weak_ptr<bool>(alive_)] {
    auto flag = alive.lock();
    if (flag && *flag) applyAlphas();
  };
  events.signalPresent =
      forInput([this](Input& input, bool present) { onInputSignalPresent(input, present); });
  events.formatReport =
      forInput([this](Input& input, const Json& format) { onInputFormatReport(input, format); });
  events.formatChanged =
      forInput([this](Input& input, const Json& format) { onInputFormatChanged(input, format); });
  events.senderQuiet = forInput([this](Input& input) { onInputSenderQuiet(input); });
  events.keyframeWanted = forInput([this](Input& input, const std::string& reason) {
    if (eventSink_) eventSink_("input.needKeyframe", {{"inputId", input.id}, {"reason", reason}});
  });
  // reopenInput clears the retry count and any waiting timer, so the rebuild is not delayed like a
  // failure. The new pipeline starts once the old one's stop has completed.
  events.gpuRouteRebuild = forInput([this](Input& input, const std::string& reason) {
    reopenInput(input, "graphic: " + reason);
  });
  return events;
}

// Takes an input from opening to live, and returns at once if it is live already, so a repeated
// report does not restart liveSinceNs.
void ProductionEngine::onInputFirstFrame(Input& input) {
  if (input.state == "live") return;
  Json record = sourceDiagnostics(input.id, input.source);
  record["result"] = "first-frame";
  const int64_t now = clock_.steadyNs();
  // Whole milliseconds since openInput started the pipeline: 2,350,000,000 less 2,000,000,000 ns
  // gives 350.
  record["afterMs"] = (now - input.openedAtNs) / 1000000;
  const std::string negotiated = input.pipeline ? input.pipeline->sourceFormat() : std::string();
  record["negotiatedFormat"] = negotiated.empty() ? Json(nullptr) : Json(negotiated);
  log::info(Subsystem::INPUT, "Source pipeline " + dumpJson(record));

  input.liveSinceNs = now;
  const int32_t kind = input.source.kind;
  // openInput marks these kinds as having no signal, so their first frame is itself the proof of
  // one. A network input also starts that way but is left to onInputSignalPresent. The mark must
  // change before applyAlphas, since an input with an absent signal is not drawn as live.
  if ((kind == InputSource::kNdi || kind == InputSource::kMirror) && input.signal == false) {
    input.signal = true;
    input.signalSinceNs = now;
    if (eventSink_) {
      eventSink_("input.signal",
                 {{"inputId", input.id}, {"present", true}, {"format", input.format}});
    }
  }
  applyAlphas();
  setInputState(input, "live", "");
}

void ProductionEngine::onInputSignalPresent(Input& input, bool present) {
  // The signal is unset until something reports it, and unset equals neither true nor false, so a
  // first report always passes.
  if (input.signal == present) return;
  input.signal = present;
  // Only a return is timed: checkInputs and rateBound count their ten seconds of grace from here.
  // During a loss the false signal is excuse enough.
  if (present) input.signalSinceNs = clock_.steadyNs();
  log::info(Subsystem::INPUT, "Input " + input.id + ": " + (present ? "signal back" : "no signal"));
  applyAlphas();
  if (eventSink_) {
    eventSink_("input.signal",
               {{"inputId", input.id}, {"present", present}, {"format", input.format}});
  }
}

// Records and announces a format while the pipeline runs on; onInputFormatChanged is the one that
// reopens.
void ProductionEngine::onInputFormatReport(Input& input, const Json& format) {
  if (format == input.format) return;
  input.format = format;
  applyAlphas();
  if (eventSink_) {
    // A source that has never reported its signal is announced as present.
    eventSink_(
        "input.signal",
        {{"inputId", input.id}, {"present", input.signal.value_or(true)}, {"format", format}});
  }
}

// Reopens by way of the stop: retiring the pipeline leads, on completion, to maybeStartInput.
// Without a pipeline a stop or retry is already under way or the input has yet to open, so nothing
// is done.
void ProductionEngine::onInputFormatChanged(Input& input, const Json& format) {
  if (!input.pipeline) return;
  // A missing or non-integer value becomes 0, which affects only the log line.
  auto number = [&format](const char* key) {
    const auto it = format.find(key);
    return it != format.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
  };
  const auto rate = format.find("framerate");
  const auto interlaced = format.find("interlaced");
  const bool isInterlaced =
      interlaced != format.end() && interlaced->is_boolean() && interlaced->get<bool>();
  log::info(Subsystem::INPUT,
            "Input " + input.id + ": the signal changed to " +
                (rate != format.end() && rate->is_string() ? rate->get<std::string>() : "") + " " +
                std::to_string(number("width")) + "x" + std::to_string(number("height")) +
                (isInterlaced ? "i" : "p") + " — reopening in that format");
  retireInputPipeline(input, "the signal changed format", false);
  setInputState(input, "starting", "");
}

// Takes the same route as a format change and leaves retryAttempt alone, so silence is not counted
// as a failure and brings no retry delay.
void ProductionEngine::onInputSenderQuiet(Input& input) {
  if (!input.pipeline) return;
  log::info(Subsystem::INPUT, "Input " + input.id + ": nothing from the sender — listening afresh");
  retireInputPipeline(input, "the sender went quiet", false);
  setInputState(input, "starting", "");
}

}  // namespace tolvan

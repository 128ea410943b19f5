// testPattern.start, testPattern.updateOverlay and testPattern.stop.
#include "engine/EngineRuntime.h"

#include "composition/CompositionBackend.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "production/ProductionEngine.h"

namespace tolvan {

// Checks the request, stops the old pattern and begins a new start. The answer to an accepted
// request comes from the completion callback, which may run after this method has returned.
void EngineRuntime::handleTestPatternStart(const std::string& id, const std::string&, const Json& params) {
  int32_t width = 1280;
  int32_t height = 720;
  int32_t fps = 30;
  std::string output = "headless";
  std::string backend = "auto";
  std::string error;
  if (!params::readInt(params, "width", 64, 7680, width, error) ||
      !params::readInt(params, "height", 64, 4320, height, error) ||
      !params::readInt(params, "fps", 1, 120, fps, error) ||
      !params::readEnum(params, "output", {"headless", "window"}, output, error) ||
      !params::readEnum(params, "backend", {"auto", "d3d12", "d3d11", "gl", "cpu"}, backend,
                        error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (width % 2 != 0 || height % 2 != 0) {
    respondError(id, protocol::code::kBadRequest, "width and height must be even", false);
    return;
  }
  // The enum above accepts the backend names of all platforms, so one that this platform lacks is
  // caught here. "auto" is not a backend and skips the lookup.
  if (backend != "auto" && !findCompositionBackend(backend)) {
    respondError(id, protocol::code::kBadRequest,
                 "Composition backend " + backend + " does not exist on this platform", false);
    return;
  }
  // One start at a time: the one under way has not yet answered its own
  // request, and the old pattern is already gone.
  if (testPatternStart_ && !testPatternStart_->finished()) {
    respondError(id, protocol::code::kBusy, "A test pattern is already starting", true);
    return;
  }

  TestPatternConfig config;
  config.width = width;
  config.height = height;
  config.fps = fps;
  config.window = output == "window";
  config.backend = backend;

  // Placed after every check, so a refused request leaves the running pattern alone. If the new
  // start fails later, the old pattern does not come back.
  if (testPattern_) {
    testPattern_->managed().stop("replaced by a new test pattern");
    testPattern_.reset();
  }

  auto start = TestPatternPipeline::start(
      gstreamer_, config, OverlayBox{}, pipelineCallbacks(TestPatternPipeline::kPipelineId),
      [this, id](std::unique_ptr<TestPatternPipeline> pattern,
                 std::vector<TestPatternPipeline::Attempt> attempts) {
        // Cleared before answering, so the busy check and cancelTestPatternStart no longer see
        // this start.
        testPatternStart_.reset();
        testPatternStartRequest_.clear();
        Json failed = Json::array();
        std::string reasons;
        // Collects the failures twice: as objects for the client and as one line of text. Failures
        // e1 and e2 of gl and cpu read "gl: e1; cpu: e2".
        for (const auto& attempt : attempts) {
          failed.push_back({{"backend", attempt.backend}, {"error", attempt.error}});
          if (!reasons.empty()) reasons += "; ";
          reasons += attempt.backend + ": " + attempt.error;
        }
        if (!pattern) {
          respondError(id, protocol::code::kPipelineStartFailed,
                       "No composition backend could start the test pattern" +
                           (reasons.empty() ? std::string() : " (" + reasons + ")"),
                       true);
          return;
        }
        testPattern_ = std::move(pattern);
        Json result = testPattern_->describe();
        // A successful start also reports the backends that failed.
        result["failedBackends"] = std::move(failed);
        respondOk(id, std::move(result));
      },
      // "auto" composes where production would.
      [this]() -> std::optional<std::vector<const CompositionBackend*>> {
        // Without production there is nothing to follow, so the order for softwareOnly = false is
        // used.
        if (!production_) return compositionBackendOrder(false);
        const std::optional<bool> softwareOnly = production_->knownSoftwareOnly();
        // nullopt means production does not know yet, which differs from an empty list of
        // backends.
        if (!softwareOnly) return std::nullopt;
        return compositionBackendOrder(*softwareOnly);
      });
  // The callback can already have run inside start(). Storing a finished start then would undo the
  // clearing done there, so only one still under way is kept with its request id.
  if (!start->finished()) {
    testPatternStart_ = std::move(start);
    testPatternStartRequest_ = id;
  }
}

// Ends a start under way and answers its request with the caller's code and message. Does nothing
// when no start is held.
void EngineRuntime::cancelTestPatternStart(const std::string& reason, const char* code,
                                           const std::string& message) {
  if (!testPatternStart_) return;
  // Both members are emptied before cancel() runs, so code reached from there finds no start in
  // progress. The explicit clear is needed because a moved-from string has no guaranteed content.
  auto start = std::move(testPatternStart_);
  const std::string request = std::move(testPatternStartRequest_);
  testPatternStartRequest_.clear();
  // A finished start gets no second answer.
  if (start->finished()) return;
  start->cancel(reason);
  respondError(request, code, message, true);
}

void EngineRuntime::handleTestPatternUpdateOverlay(const std::string& id, const std::string&, const Json& params) {
  if (!testPattern_ || !testPattern_->live()) {
    respondError(id, protocol::code::kNotRunning, "No test pattern is running", true);
    return;
  }
  // Every call sets the whole box: what is left out goes back to its default.
  OverlayBox box;
  std::string error;
  if (!params::readFraction(params, "x", box.x, error) ||
      !params::readFraction(params, "y", box.y, error) ||
      !params::readFraction(params, "width", box.width, error) ||
      !params::readFraction(params, "height", box.height, error) ||
      !params::readFraction(params, "opacity", box.opacity, error) ||
      !params::readBool(params, "visible", box.visible, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // as well.
  if (!(box.width > 0.0) || !(box.height > 0.0)) {
    respondError(id, protocol::code::kBadRequest, "width and height must be greater than 0",
                 false);
    return;
  }
  // Reached only with a complete, checked box, so a refused request leaves the overlay as it was.
  testPattern_->updateOverlay(box);
  respondOk(id, testPattern_->describe()["overlay"]);
}

// Succeeds even when nothing was running; "stopped" then is false. When a start is cancelled, its
// request is answered before this one.
void EngineRuntime::handleTestPatternStop(const std::string& id, const std::string&, const Json&) {
  bool stopped = false;
  if (testPatternStart_ && !testPatternStart_->finished()) {
    // A pattern still starting is stopped too; its start gets its answer.
    cancelTestPatternStart("stopped by Electron", protocol::code::kPipelineStartFailed,
                           "The test pattern start was cancelled: stopped by Electron");
    stopped = true;
  }
  if (testPattern_) {
    // Asked before the stop, since it has to tell whether the pattern was running until now. The
    // stopped object stays in testPattern_, which is why updateOverlay checks live() besides the
    // pointer.
    if (testPattern_->live()) stopped = true;
    testPattern_->managed().stop("stopped by Electron");
  }
  respondOk(id, {{"stopped", stopped}});
}

}  // namespace tolvan

// The requests about the engine itself: its clock, liveness, log level,
// capabilities, pipelines and diagnostics.
#include "engine/EngineRuntime.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gst/gst.h>

#include "core/MainLoop.h"
#include "engine/Protocol.h"

namespace tolvan {

void EngineRuntime::handleClock(const std::string& id, const std::string&, const Json&) {
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  respondOk(id, {{"monotonicNs", static_cast<uint64_t>(now)}});
}

void EngineRuntime::handlePing(const std::string& id, const std::string&, const Json&) {
  // A test seam: with TOLVAN_ENGINE_TEST_PING_HOLD_MS set, a ping holds the
  // main loop that long (at most 10 s) before it answers, a stall of known
  // length for tests of the stall probe.
  static const long holdMs = [] {
    const char* value = std::getenv("TOLVAN_ENGINE_TEST_PING_HOLD_MS");
    const long parsed = value ? std::atol(value) : 0;
    return parsed < 0 ? 0L : parsed > 10000 ? 10000L : parsed;
  }();
  if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  respondOk(id, {{"uptimeMs", uptimeMs()}});
}

void EngineRuntime::handleSetLogLevel(const std::string& id, const std::string&, const Json& params) {
  const auto level = params.find("level");
  LogLevel parsed = LogLevel::INFO;
  if (level == params.end() || !level->is_string() ||
      !parseLogLevel(level->get_ref<const std::string&>(), parsed)) {
    respondError(id, protocol::code::kBadRequest,
                 "level must be one of debug, info, warning, error, fatal", false);
    return;
  }
  log::setLevel(parsed);
  respondOk(id, {{"level", toString(parsed)}});
}

void EngineRuntime::handleGetCapabilities(const std::string& id, const std::string&, const Json& params) {
  // Only a JSON true counts; anything else (a string, 1, null) is false.
  auto flag = [&params](const char* key) {
    const auto it = params.find(key);
    return it != params.end() && it->is_boolean() && it->get<bool>();
  };
  const bool refresh = flag("refresh");
  const bool waitForProbes = flag("waitForProbes");
  if (refresh && !capabilities_->probing()) {
    // A run that has ended but whose completion is still on its way is
    // settled first, from the results it left, before they are collected
    // again: its completion then finds it settled and does nothing.
    onProbesDone(probeRun_);
    capabilities_->stop();
    capabilities_->collect();
    startProbes();
  }
  if ((refresh || waitForProbes) && capabilities_->probing()) {
    pendingCapabilityRequests_.push_back(id);
    return;
  }
  respondOk(id, capabilities_->snapshot());
}

void EngineRuntime::startProbes() {
  // A test seam: the completion reaches the main loop this much later, to
  // race a refresh against it.
  static const unsigned delayMs = [] {
    const char* value = std::getenv("TOLVAN_ENGINE_TEST_PROBE_DONE_DELAY_MS");
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 0u;
  }();
  const uint64_t run = probeRun_ + 1;
  const bool started = capabilities_->startProbes(
      [this](Json progress) {
        post([this, progress = std::move(progress)]() mutable {
          emitEvent("capabilities.probeProgress", std::move(progress));
        });
      },
      [this, run, alive = std::weak_ptr<bool>(alive_)] {
        auto done = [this, run, alive] {
          const auto flag = alive.lock();
          if (flag && *flag) onProbesDone(run);
        };
        if (delayMs > 0) {
          postToMainLoopAfter(delayMs, std::move(done));
        } else {
          post(std::move(done));
        }
      });
  if (started) probeRun_ = run;
}

void EngineRuntime::onProbesDone(uint64_t run) {
  if (shuttingDown_ || run != probeRun_ || run <= probeRunSettled_) return;
  probeRunSettled_ = run;
  const Json snapshot = capabilities_->snapshot();
  for (const std::string& id : pendingCapabilityRequests_) respondOk(id, snapshot);
  pendingCapabilityRequests_.clear();
  emitEvent("capabilities.ready", snapshot);
}

Json EngineRuntime::pipelineList() const {
  Json list = Json::array();
  if (testPattern_) list.push_back(testPattern_->describe());
  return list;
}

void EngineRuntime::handlePipelineList(const std::string& id, const std::string&, const Json&) {
  respondOk(id, {{"pipelines", pipelineList()}});
}

void EngineRuntime::handleDiagnostics(const std::string& id, const std::string&, const Json&) {
  respondOk(id, {{"process", lastMetrics_},
                 {"production", production_ ? production_->describe() : Json(nullptr)},
                 {"surfaces", videoSurfaces_.describe()},
                 {"audio", mixer_ ? mixer_->describe() : Json(nullptr)},
                 {"recordings", recordings_ ? recordings_->describe() : Json(nullptr)},
                 {"pipelines", pipelineList()}});
}

}  // namespace tolvan

// The requests about the engine itself: its clock, liveness, log level,
// capabilities, pipelines and diagnostics.
#include "engine/EngineRuntime.h"

#include <gst/gst.h>

#include "engine/Protocol.h"

namespace tolvan {

void EngineRuntime::handleClock(const std::string& id, const std::string&, const Json&) {
  GstClock* clock = gst_system_clock_obtain();
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  respondOk(id, {{"monotonicNs", static_cast<uint64_t>(now)}});
}

void EngineRuntime::handlePing(const std::string& id, const std::string&, const Json&) {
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
  capabilities_->startProbes(
      [this](Json progress) {
        post([this, progress = std::move(progress)]() mutable {
          emitEvent("capabilities.probeProgress", std::move(progress));
        });
      },
      [this] { post([this] { onProbesDone(); }); });
}

void EngineRuntime::onProbesDone() {
  if (shuttingDown_) return;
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

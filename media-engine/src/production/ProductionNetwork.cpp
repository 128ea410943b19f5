// SRT network cameras: adding one, and shifting its clock offset or latency.
#include "production/ProductionEngine.h"

#include <memory>

#include "core/Log.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {

// Registers an SRT camera as an input and later changes its clock offset or latency. Adding checks
// for a duplicate id, a port clash and missing GStreamer elements before any Input is created, so
// a refusal leaves the input list untouched and only fills in the error text. Later changes go to
// the stored settings, and a clock offset also reaches the pipeline if there is one.
bool ProductionEngine::addNetwork(const std::string& id, const NetworkConfig& config,
                                  std::string& error) {
  if (hasInput(id)) {
    error = "Input " + id + " already exists";
    return false;
  }
  // A failing input still holds its port: it listens again on its retry.
  for (const auto& other : inputs_) {
    if (other->source.kind == InputSource::kNetwork && other->source.network.port == config.port) {
      error = "Port " + std::to_string(config.port) + " is already used by input " + other->id;
      return false;
    }
  }
  for (const char* element : {"srtsrc", "tsdemux", "h264parse", "decodebin"}) {
    if (!runtime_.hasElement(element)) {
      error = std::string("Network cameras aren't available: this engine has no \"") + element +
              "\" element";
      return false;
    }
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kNetwork;
  input->source.network = config;
  log::info(Subsystem::INPUT, "Network camera " + id + " (" + config.name + "): " +
                                  config.transport + " listening on port " +
                                  std::to_string(config.port) + ", " +
                                  std::to_string(config.latencyMs) + " ms latency" +
                                  (config.passphrase.empty() ? ", unencrypted" : ", encrypted"));
  addInput(std::move(input));
  return true;
}

// An absent optional leaves its setting alone. False means that no network input has this id; with
// both values absent the call still returns true.
bool ProductionEngine::setNetwork(const std::string& id, std::optional<int64_t> clockOffsetNs,
                                  std::optional<int32_t> latencyMs) {
  Input* input = find(id);
  if (!input || input->source.kind != InputSource::kNetwork) return false;
  if (clockOffsetNs) {
    input->source.network.clockOffsetNs = *clockOffsetNs;
    if (input->pipeline) input->pipeline->setClockOffset(*clockOffsetNs);
  }
  // Latency is only stored here; unlike the clock offset it isn't handed to an existing pipeline.
  if (latencyMs) input->source.network.latencyMs = *latencyMs;
  return true;
}

}  // namespace tolvan

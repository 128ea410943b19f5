// Requests for SRT network cameras: adding a listener and shifting a
// camera's clock offset or latency.
#include "engine/EngineRuntime.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {
namespace {

// Any JSON integer that fits a signed 64-bit count; unsigned ones above its
// largest value would wrap to a negative offset, so they are refused too.
bool readClockOffset(const Json& params, std::optional<int64_t>& out) {
  // Absent leaves the optional empty and succeeds, so the caller can tell "not given" from an
  // offset of 0.
  const Json* value = params::member(params, "clockOffsetNs");
  if (!value) return true;
  // Tested first because the JSON library's is_number_integer is also true for unsigned values.
  // 9223372036854775807 is accepted here, and one more is refused.
  if (value->is_number_unsigned()) {
    const uint64_t ns = value->get<uint64_t>();
    if (ns > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(ns);
    return true;
  }
  // Negative integers get past this line; null, strings and numbers with a fraction such as 1.5
  // don't.
  if (!value->is_number_integer()) return false;
  out = value->get<int64_t>();
  return true;
}

}  // namespace

void EngineRuntime::handleAddNetwork(const std::string& id, const std::string&,
                                     const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string inputId;
  NetworkConfig config;
  // Held apart from the configuration: absent is told from any value.
  int32_t port = 0;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readEnum(params, "transport", {"srt"}, config.transport, error) ||
      !params::readInt(params, "port", 1024, 65535, port, error) ||
      !params::readString(params, "passphrase", 79, false, config.passphrase, error) ||
      !params::readInt(params, "latencyMs", 20, 1000, config.latencyMs, error) ||
      !params::readString(params, "name", 256, false, config.name, error) ||
      !params::readInt(params, "signalLossMs", 200, 10000, config.signalLossMs, error) ||
      !params::readInt(params, "relistenMs", 500, 30000, config.relistenMs, error)) {
    bad(error);
    return;
  }
  // The integer reader treats an absent key as success and leaves port at 0, so the requirement
  // has to be checked separately.
  if (!params::member(params, "port")) {
    bad("port is required");
    return;
  }
  config.port = port;
  // The reader refuses an empty string that was sent, so a passphrase that was given is never
  // empty here. Only the lower limit is left to check: 9 bytes are refused, 10 pass.
  if (!config.passphrase.empty() && config.passphrase.size() < 10) {
    bad("passphrase must be 10 to 79 characters");
    return;
  }
  // Compares the values in effect, defaults included, so a request that sets only one of the two
  // can fail against the other's default. Equal values are refused as well.
  if (config.relistenMs <= config.signalLossMs) {
    bad("relistenMs must be longer than signalLossMs");
    return;
  }
  if (!production_->addNetwork(inputId, config, error)) {
    // The error code is chosen by the opening words of the production's message. Rewording that
    // message without changing this line would turn the reply from unsupported into a bad request.
    const bool unsupported = error.starts_with("Network cameras aren't available");
    respondError(id, unsupported ? protocol::code::kUnsupported : protocol::code::kBadRequest,
                 error, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}, {"port", config.port}});
}

void EngineRuntime::handleSetNetwork(const std::string& id, const std::string&,
                                     const Json& params) {
  std::string error;
  std::string inputId;
  if (!params::readString(params, "inputId", 128, true, inputId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  std::optional<int64_t> clockOffsetNs;
  // This reader gives no message of its own, so the one text here covers a wrong type and a value
  // out of range alike.
  if (!readClockOffset(params, clockOffsetNs)) {
    respondError(id, protocol::code::kBadRequest, "clockOffsetNs must be an integer (nanoseconds)",
                 false);
    return;
  }
  // Stays empty unless the key was sent, so the production can tell an unmentioned latency from a
  // requested one.
  std::optional<int32_t> latencyMs;
  if (params::member(params, "latencyMs")) {
    int32_t latency = 0;
    if (!params::readInt(params, "latencyMs", 20, 1000, latency, error)) {
      respondError(id, protocol::code::kBadRequest, error, false);
      return;
    }
    latencyMs = latency;
  }
  // Both values may be empty. Such a request still gets an ordinary success reply as long as the
  // production accepts the id.
  if (!production_->setNetwork(inputId, clockOffsetNs, latencyMs)) {
    respondError(id, protocol::code::kNotFound, "No network input " + inputId, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

}  // namespace tolvan

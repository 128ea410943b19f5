// Requests of the app's own graphics: a shared-graphic input fed from the
// frames file the app writes, and single graphics handed over on the
// graphics card (refused on this platform by the frame source itself).
#include <cerrno>
#include <cstdlib>

#include "engine/EngineRuntime.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "input/GpuFrameSource.h"
#include "input/SharedFrameFile.h"

namespace tolvan {
namespace {

// A decimal number by strtoull's rules (leading blanks and a sign taken, a
// value past the top saturating), all of the text consumed, and not 0.
bool parseHandle(const std::string& text, uint64_t& handle) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value == 0) return false;
  handle = value;
  return true;
}

// "timeUs" is never an error: a number from 0 below 2^52 µs is the
// producer time; anything else, absent, negative or huge, is none (-1).
int64_t producerTimeOf(const Json& params) {
  const Json* value = params::member(params, "timeUs");
  if (!value || !value->is_number()) return -1;
  constexpr auto kLimit = shared_frame_file::kMaxProducerUs;
  if (value->is_number_unsigned()) {
    const auto time = value->get<uint64_t>();
    return time < kLimit ? static_cast<int64_t>(time) : -1;
  }
  if (value->is_number_integer()) {
    const auto time = value->get<int64_t>();
    return time >= 0 && static_cast<uint64_t>(time) < kLimit ? time : -1;
  }
  const double time = value->get<double>();
  return time >= 0.0 && time < static_cast<double>(kLimit) ? static_cast<int64_t>(time) : -1;
}

}  // namespace

void EngineRuntime::handleAddShared(const std::string& id, const std::string&,
                                    const Json& params) {
  std::string error;
  std::string inputId;
  SharedConfig config;
  bool gpu = false;
  bool replace = false;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "path", 4096, true, config.path, error) ||
      !params::readString(params, "name", 256, false, config.name, error) ||
      !params::readBool(params, "gpu", gpu, error) ||
      !params::readBool(params, "replace", replace, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (gpu && !GpuFrameSource::supported()) {
    respondError(id, protocol::code::kUnsupported, GpuFrameSource::kUnsupported, false);
    return;
  }
  if (!production_->addShared(inputId, config, gpu, error, replace)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

void EngineRuntime::handleGraphicsFrame(const std::string& id, const std::string&,
                                        const Json& params) {
  std::string error;
  std::string inputId;
  std::string handleText;
  double sequence = 0.0;
  double pid = 0.0;
  int32_t width = 0;
  int32_t height = 0;
  GpuFrameTicket ticket;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "handle", 24, true, handleText, error) ||
      !params::readNumber(params, "seq", 0.0, 9007199254740991.0, sequence, error) ||
      !params::readNumber(params, "pid", 1.0, 4294967295.0, pid, error) ||
      !params::readInt(params, "width", 1, 8192, width, error) ||
      !params::readInt(params, "height", 1, 8192, height, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (!parseHandle(handleText, ticket.handle)) {
    respondError(id, protocol::code::kBadRequest, "handle must be a decimal number", false);
    return;
  }
  ticket.sequence = static_cast<uint64_t>(sequence);
  ticket.pid = static_cast<uint32_t>(pid);
  ticket.width = width;
  ticket.height = height;
  ticket.producerUs = producerTimeOf(params);
  GstClock* clock = gst_system_clock_obtain();
  ticket.arrivalNs = gst_clock_get_time(clock);
  gst_object_unref(clock);

  const uint64_t seq = ticket.sequence;
  production_->graphicsFrame(
      inputId, ticket, [this, id, inputId, seq](const GpuFrameResult& result) {
        Json answer = {{"inputId", inputId}, {"seq", seq}, {"taken", result.taken}};
        if (!result.taken) {
          answer["reason"] = result.reason;
          answer["fallback"] = result.fallback;
        }
        respondOk(id, std::move(answer));
      });
}

}  // namespace tolvan

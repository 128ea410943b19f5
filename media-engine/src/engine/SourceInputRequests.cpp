// Requests that add inputs whose source is not a device, a test signal or a
// file: the screen, an NDI receiver and a mirror of another input.
#include <cstdint>
#include <limits>

#include "engine/EngineRuntime.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {
namespace {

// Digits only, and a value that fits in 64 bits unsigned.
bool parseWindowHandle(const std::string& text, uint64_t& out) {
  // Without this test an empty text would skip the loop and count as handle 0.
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161 a digit 5 still fits and gives exactly the 64-bit maximum, while for a
    // digit 6 the bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Written on success alone; a refused text leaves the caller's value as it was.
  out = value;
  return true;
}

}  // namespace

// Reads everything into a local config and hands it to production in one call, so a request
// refused by a reader adds no input. production_ must be set, as it is used before the first
// parameter is read.
void EngineRuntime::handleAddScreen(const std::string& id, const std::string&, const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string inputId;
  std::string handle;
  bool replace = false;
  ScreenConfig config;
  // The program's rate is the default; an "fps" in the request overrides it.
  config.fps = production_->programFormat().fps;
  // The window handle travels as text, which keeps all 64 bits; the limit of 24 leaves room for
  // the 20 digits of the largest value.
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readEnum(params, "kind", {"screen", "window"}, config.kind, error) ||
      !params::readString(params, "windowHandle", 24, false, handle, error) ||
      !params::readInt(params, "x", -100000, 100000, config.x, error) ||
      !params::readInt(params, "y", -100000, 100000, config.y, error) ||
      !params::readInt(params, "width", 0, 16384, config.width, error) ||
      !params::readInt(params, "height", 0, 16384, config.height, error) ||
      !params::readInt(params, "fps", 1, 120, config.fps, error) ||
      !params::readBool(params, "showCursor", config.showCursor, error) ||
      !params::readString(params, "name", 256, false, config.name, error) ||
      !params::readBool(params, "replace", replace, error)) {
    bad(error);
    return;
  }
  // A screen's handle text is not looked at.
  if (config.kind == "window" && !parseWindowHandle(handle, config.windowHandle)) {
    bad("windowHandle must be a window's number");
    return;
  }
  // Production can still refuse the input, and its reason goes to the client unchanged.
  if (!production_->addScreen(inputId, config, error, replace)) {
    bad(error);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

void EngineRuntime::handleAddNdi(const std::string& id, const std::string&, const Json& params) {
  std::string error;
  std::string inputId;
  bool replace = false;
  NdiConfig config;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "name", 256, true, config.name, error) ||
      !params::readString(params, "address", 256, false, config.address, error) ||
      !params::readBool(params, "replace", replace, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  if (!production_->addNdi(inputId, config, error, replace)) {
    // A prefix test: rfind from position 0 can match only at the start. The answer's code hangs on
    // the wording of addNdi's message, so a change to that text turns kUnsupported into
    // kBadRequest.
    const bool unavailable = error.rfind("NDI input isn't available", 0) == 0;
    respondError(id, unavailable ? protocol::code::kUnsupported : protocol::code::kBadRequest,
                 error, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

void EngineRuntime::handleAddMirror(const std::string& id, const std::string&, const Json& params) {
  std::string error;
  std::string inputId;
  std::string sourceInputId;
  // addMirror is the last link of the chain, so it runs only once both ids have been read. Its
  // refusals and the readers' share one answer, kBadRequest.
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "sourceInputId", 128, true, sourceInputId, error) ||
      !production_->addMirror(inputId, sourceInputId, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}});
}

}  // namespace tolvan

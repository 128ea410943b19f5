// Requests for media files and still images: adding one as an input, and
// its playback.
#include <cmath>
#include <optional>

#include "engine/EngineRuntime.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {

namespace {

// Upper bound for inMs, outMs and positionMs alike: 7 x 86,400,000 ms.
constexpr double kLongestMs = 604800000;  // a week
// Bound for startAtMs. It lies below 2^53, so a double still holds every whole millisecond up to
// it exactly.
constexpr double kLatestEpochMs = 1e15;

// The engine's refusal of a path that names no regular file begins so.
constexpr std::string_view kNoFilePrefix = "There's no file";

// An optional number read only when its key is present; absent leaves none.
bool readOptionalNumber(const Json& params, std::string_view key, double min, double max,
                        std::optional<double>& out, std::string& error) {
  // Leaving `out` empty lets a caller tell a value that was not sent from a real 0.
  if (!params::member(params, key)) return true;
  double value = 0.0;
  if (!params::readNumber(params, key, min, max, value, error)) return false;
  out = value;
  return true;
}

bool readOptionalBool(const Json& params, std::string_view key, std::optional<bool>& out,
                      std::string& error) {
  // Absent stays apart from false, so a request that only seeks does not also carry a pause or
  // loop value.
  if (!params::member(params, key)) return true;
  bool value = false;
  if (!params::readBool(params, key, value, error)) return false;
  out = value;
  return true;
}

// Whole milliseconds, truncated toward zero.
int64_t wholeMs(double ms) { return static_cast<int64_t>(std::trunc(ms)); }

}  // namespace

// The reads stop at the first bad parameter, whose message becomes the answer. Nothing reaches
// production until every value has passed.
void EngineRuntime::handleAddFile(const std::string& id, const std::string&, const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string inputId;
  FileConfig settings;
  double inMs = 0.0;
  std::optional<double> outMs;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "path", 4096, true, settings.path, error) ||
      !params::readBool(params, "image", settings.image, error) ||
      !params::readBool(params, "loop", settings.loop, error) ||
      !params::readBool(params, "paused", settings.paused, error) ||
      !params::readNumber(params, "inMs", 0.0, kLongestMs, inMs, error) ||
      !readOptionalNumber(params, "outMs", 0.0, kLongestMs, outMs, error)) {
    bad(error);
    return;
  }
  settings.inMs = wholeMs(inMs);
  // -1 stands for no out point; a sent outMs can't produce it, as its range starts at 0.
  settings.outMs = outMs ? wholeMs(*outMs) : -1;
  // Compared after truncation, so inMs 1000.2 with outMs 1000.9 is refused: both become 1000. The
  // test of `outMs` is needed because the -1 of an absent one would fail against any inMs.
  if (outMs && settings.inMs >= settings.outMs) {
    bad("outMs must be after inMs");
    return;
  }
  if (!production_->addFile(inputId, settings, error)) {
    // The error's wording picks the code, so kNoFilePrefix has to match how production begins that
    // message; otherwise a missing file is answered as a bad request.
    const bool missing = std::string_view(error).starts_with(kNoFilePrefix);
    respondError(id, missing ? protocol::code::kNotFound : protocol::code::kBadRequest, error,
                 false);
    return;
  }
  Json result = {{"inputId", inputId}};
  // Looked up after the add, since the entry comes from production's state report. The answer
  // simply lacks "device" when the entry has none.
  const Json entry = describedInput(inputId);
  if (entry.contains("device")) result["device"] = entry["device"];
  respondOk(id, result);
}

void EngineRuntime::handleSetPlayback(const std::string& id, const std::string&,
                                      const Json& params) {
  std::string error;
  std::string inputId;
  std::optional<bool> paused;
  std::optional<bool> loop;
  std::optional<double> positionMs;
  std::optional<double> startAtMs;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !readOptionalBool(params, "paused", paused, error) ||
      !readOptionalBool(params, "loop", loop, error) ||
      !readOptionalNumber(params, "positionMs", 0.0, kLongestMs, positionMs, error) ||
      !readOptionalNumber(params, "startAtMs", 0.0, kLatestEpochMs, startAtMs, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Position 0 is a real seek target and stays distinct from none. 1500.9 becomes 1500, while
  // startAtMs is passed on with its fraction.
  const std::optional<int64_t> position =
      positionMs ? std::optional<int64_t>(wholeMs(*positionMs)) : std::nullopt;
  // All values go over in one call, with empty optionals for those not sent. A false result is
  // answered as not found.
  if (!production_->setPlayback(inputId, paused, loop, position, startAtMs)) {
    respondError(id, protocol::code::kNotFound, "No playable file input " + inputId, false);
    return;
  }
  respondOk(id, {{"inputId", inputId}, {"applied", true}});
}

}  // namespace tolvan

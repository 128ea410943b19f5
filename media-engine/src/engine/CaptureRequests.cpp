// Capture devices, cameras and windows: the listings, adding a capture
// device or a camera as an input, and driving the simulated test card. The
// listings and the adds answer from a device scan, which runs on the
// device-scan thread; a completion whose runtime has gone answers nothing.
#include "engine/EngineRuntime.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "capture/CaptureRegistry.h"
#include "capture/DesktopWindow.h"
#include "capture/TestCaptureBackend.h"
#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"

namespace tolvan {
namespace {

// What the app offers as cameras: the platform's devices and the simulated
// test cameras, never a capture card.
bool isCamera(const CaptureDevice& device) {
  // Used both for the camera listing and for the lookup in finishAddCamera, so that what is listed
  // is what can be added. A device of any third backend is not a camera either.
  return device.backend == "platform" || (device.backend == "test" && device.kind != "card");
}

// "n/d": two decimal integers of 32 bits, each at least 1; text after them
// is ignored.
bool readTestRate(std::string_view text, TestCaptureFormat& format) {
  // from_chars skips no leading space and fails on overflow. "30000/1001" gives 30000 and 1001;
  // "30" stops at the end with no slash, and "30/" has no digits for the second number, so both
  // fail. A failure may leave the numerator already written, so the caller drops the format.
  const char* end = text.data() + text.size();
  const auto numerator = std::from_chars(text.data(), end, format.rateNumerator);
  if (numerator.ec != std::errc() || numerator.ptr == end || *numerator.ptr != '/') return false;
  const auto denominator = std::from_chars(numerator.ptr + 1, end, format.rateDenominator);
  return denominator.ec == std::errc() && format.rateNumerator >= 1 &&
         format.rateDenominator >= 1;
}

void logDiscovery(Json record, bool found) {
  // Both add paths log here before they answer, so a miss leaves a warning with the same prefix as
  // a hit.
  log::write(found ? LogLevel::INFO : LogLevel::WARNING, Subsystem::INPUT,
             "Source discovery " + dumpJson(record));
}

}  // namespace

// Wraps a completion so that it runs only while the runtime is alive. That is why the handlers can
// capture a bare `this` without testing it. Everything else they need is captured by value, as the
// handler has returned before the scan is back.
void EngineRuntime::scanDevicesThen(std::function<void(CaptureRegistry::Scan)> completion) {
  CaptureRegistry::listAsync(
      gstreamer_, [alive = std::weak_ptr<bool>(alive_),
                   completion = std::move(completion)](CaptureRegistry::Scan scan) {
        const auto held = alive.lock();
        if (!held || !*held) return;
        completion(std::move(scan));
      });
}

void EngineRuntime::handleListCameras(const std::string& id, const std::string&, const Json&) {
  scanDevicesThen([this, id](CaptureRegistry::Scan scan) {
    Json cameras = Json::array();
    for (const CaptureDevice& device : scan.devices) {
      // Filtered here, whereas handleListCaptureDevices reports every device of the scan and the
      // backends too.
      if (isCamera(device)) cameras.push_back(device.toJson());
    }
    respondOk(id, {{"cameras", std::move(cameras)}});
  });
}

void EngineRuntime::handleListCaptureDevices(const std::string& id, const std::string&,
                                             const Json&) {
  scanDevicesThen([this, id](CaptureRegistry::Scan scan) {
    Json devices = Json::array();
    for (const CaptureDevice& device : scan.devices) devices.push_back(device.toJson());
    respondOk(id, {{"devices", std::move(devices)}, {"backends", std::move(scan.backends)}});
  });
}

// Answers before it returns, since listing the windows takes no device scan.
void EngineRuntime::handleListWindows(const std::string& id, const std::string&, const Json&) {
  Json windows = Json::array();
  for (const DesktopWindow& window : listDesktopWindows()) {
    // Handles travel as text to keep every digit: a reader that holds JSON numbers as doubles is
    // exact only up to 2^53, which is 9007199254740992. An owner of 0 becomes null.
    windows.push_back({{"handle", std::to_string(window.handle)},
                       {"owner", window.owner ? Json(std::to_string(window.owner)) : Json(nullptr)},
                       {"processId", window.processId},
                       {"title", window.title},
                       {"className", window.className},
                       {"width", window.width},
                       {"height", window.height}});
  }
  respondOk(id, {{"windows", std::move(windows)}});
}


// ---- adding capture devices and cameras ---------------------------------------------------

void EngineRuntime::handleAddCapture(const std::string& id, const std::string&,
                                     const Json& params) {
  std::string error;
  std::string inputId;
  std::string deviceId;
  CaptureOptions options;
  // Set before the read, so embedded audio is on unless the request turns it off.
  options.embeddedAudio = true;
  std::optional<CameraModeRequest> mode;
  // All parameters are read before the scan starts, so a malformed request is answered without
  // waiting for devices.
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "deviceId", 1024, true, deviceId, error) ||
      !params::readString(params, "connection", 32, false, options.connection, error) ||
      !params::readBool(params, "embeddedAudio", options.embeddedAudio, error) ||
      !params::readModeRequest(params, mode, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  scanDevicesThen([this, id, inputId, deviceId, options, mode](CaptureRegistry::Scan scan) {
    finishAddCapture(id, inputId, deviceId, options, mode, scan.devices);
  });
}

void EngineRuntime::finishAddCapture(const std::string& id, const std::string& inputId,
                                     const std::string& deviceId, const CaptureOptions& options,
                                     const std::optional<CameraModeRequest>& mode,
                                     const std::vector<CaptureDevice>& devices) {
  std::string error;
  // The name is left empty, so the lookup has only the id to go by. It searches the whole scan,
  // and cards are found here although cameras exclude them.
  const CaptureDevice* device = findCaptureDevice(devices, deviceId, "", error);
  Json discovery = {{"inputId", inputId},
                    {"type", "capture"},
                    {"requested", {{"deviceId", deviceId}}},
                    {"result", device ? "found" : "not-found"}};
  if (device) {
    discovery["device"] = {{"id", device->id},
                           {"name", device->name},
                           {"backend", device->backend},
                           {"api", device->api}};
  } else {
    discovery["error"] = error;
  }
  // Logged ahead of the early return, so that a miss is recorded as well as a hit.
  logDiscovery(std::move(discovery), device != nullptr);
  if (!device) {
    respondError(id, protocol::code::kNotFound, error, true);
    return;
  }
  const std::vector<std::string>& connections = device->connections;
  // "auto" skips the check; other names must be in the device's own list. With connections "sdi"
  // and "hdmi", "sdi" passes and "composite" is refused, and a device that lists none accepts only
  // "auto".
  if (options.connection != "auto" &&
      std::find(connections.begin(), connections.end(), options.connection) == connections.end()) {
    respondError(id, protocol::code::kBadRequest,
                 "\"" + device->name + "\" has no connection \"" + options.connection + "\"",
                 false);
    return;
  }
  if (!production_->addCapture(inputId, *device, mode, options, error)) {
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  // Read back after the add, because it describes the input that was just made. A key it lacks is
  // answered as null.
  const Json entry = describedInput(inputId);
  // A card's mode follows its signal.
  respondOk(id, {{"inputId", inputId},
                 {"device", device->toJson()},
                 {"mode", device->kind == "card" ? Json(nullptr) : entry.value("mode", Json())},
                 {"capture", entry.value("capture", Json())}});
}

void EngineRuntime::handleAddCamera(const std::string& id, const std::string&,
                                    const Json& params) {
  std::string error;
  std::string inputId;
  std::string deviceId;
  std::string name;
  std::optional<CameraModeRequest> mode;
  // Captures by reference, which is fine while the handler runs; it must not be used inside the
  // scan's completion, which outlives these locals.
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !params::readString(params, "deviceId", 1024, false, deviceId, error) ||
      !params::readString(params, "name", 512, false, name, error)) {
    bad(error);
    return;
  }
  // Each of the two is optional on its own. An empty string counts as not given, so this tests the
  // values and not the presence of the keys.
  if (deviceId.empty() && name.empty()) {
    bad("deviceId or name is required");
    return;
  }
  if (!params::readModeRequest(params, mode, error)) {
    bad(error);
    return;
  }
  scanDevicesThen([this, id, inputId, deviceId, name, mode](CaptureRegistry::Scan scan) {
    finishAddCamera(id, inputId, deviceId, name, mode, scan.devices);
  });
}

void EngineRuntime::finishAddCamera(const std::string& id, const std::string& inputId,
                                    const std::string& deviceId, const std::string& name,
                                    const std::optional<CameraModeRequest>& mode,
                                    const std::vector<CaptureDevice>& devices) {
  // The lookup sees only cameras, so the id of a capture card is answered as not found even though
  // the scan contains it.
  std::vector<CaptureDevice> cameras;
  for (const CaptureDevice& device : devices) {
    if (isCamera(device)) cameras.push_back(device);
  }
  std::string error;
  const CaptureDevice* camera = findCaptureDevice(cameras, deviceId, name, error);
  Json discovery = {
      {"inputId", inputId},
      {"type", "camera"},
      {"requested",
       {{"deviceId", deviceId.empty() ? Json(nullptr) : Json(deviceId)}, {"name", name}}}};
  if (camera) {
    // "found-by-name" means that an id was asked for and a device with another id was taken:
    // asking for id "A" with name "Cam" and getting "B". Without an id in the request, a match by
    // name is plain "found".
    discovery["result"] = deviceId.empty() || camera->id == deviceId ? "found" : "found-by-name";
    discovery["device"] = {{"id", camera->id}, {"name", camera->name}, {"api", camera->api}};
  } else {
    // Looks at the name again to tell two failures apart: two or more cameras sharing the
    // requested name, or no match at all.
    const bool ambiguous = !name.empty() && captureDevicesNamed(cameras, name).size() > 1;
    discovery["result"] = ambiguous ? "ambiguous-name" : "not-found";
    discovery["error"] = error;
    // Records the cameras there were to choose from, so the log shows why nothing matched. Modes
    // go in as a count to keep the record short.
    Json seen = Json::array();
    for (const CaptureDevice& device : cameras) {
      seen.push_back({{"id", device.id},
                      {"name", device.name},
                      {"api", device.api},
                      {"modes", device.modes.size()}});
    }
    discovery["seen"] = std::move(seen);
  }
  logDiscovery(std::move(discovery), camera != nullptr);
  if (!camera) {
    respondError(id, protocol::code::kNotFound, error, true);
    return;
  }

  CaptureOptions options;
  // Matches the default in handleAddCapture; a camera request has no key to change it.
  options.embeddedAudio = true;
  if (!production_->addCapture(inputId, *camera, mode, options, error)) {
    // The discovery record above already says the camera was found, so a refusal by the production
    // gets a record of its own.
    log::warning(Subsystem::INPUT, "Source selection " + dumpJson({{"inputId", inputId},
                                                                   {"type", "camera"},
                                                                   {"deviceId", camera->id},
                                                                   {"name", camera->name},
                                                                   {"result", "refused"},
                                                                   {"error", error}}));
    respondError(id, protocol::code::kBadRequest, error, false);
    return;
  }
  respondOk(id, {{"inputId", inputId},
                 {"device", {{"id", camera->id}, {"name", camera->name}, {"api", camera->api}}},
                 {"mode", describedInput(inputId).value("mode", Json())}});
}

// ---- the simulated test card ------------------------------------------------------------

void EngineRuntime::handleCaptureTestControl(const std::string& id, const std::string&,
                                             const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  const char* testCapture = std::getenv("TOLVAN_ENGINE_TEST_CAPTURE");
  // The null test comes first because a string_view can't be made from a null pointer. Only the
  // exact value "1" opens the command; "true" or "01" does not.
  if (!testCapture || std::string_view(testCapture) != "1") {
    bad("capture.testControl needs TOLVAN_ENGINE_TEST_CAPTURE=1");
    return;
  }
  std::string error;
  std::string deviceId;
  if (!params::readString(params, "deviceId", 128, true, deviceId, error)) {
    bad(error);
    return;
  }
  // Empty means that the request doesn't speak of presence, which differs from false. The value is
  // read into a plain bool first and becomes set only once it was readable.
  std::optional<bool> present;
  if (params::member(params, "present")) {
    bool value = false;
    if (!params::readBool(params, "present", value, error)) {
      bad(error);
      return;
    }
    present = value;
  }
  std::optional<TestCaptureFormat> format;
  if (const Json* given = params::member(params, "format")) {
    const std::string usage = "format: {width, height, framerate: \"n/d\", interlaced}";
    if (!given->is_object()) {
      bad(usage);
      return;
    }
    // Starts from the struct's defaults and not from the card's current format, so width, height
    // or interlacing left out go back to those defaults. A missing "framerate" is read from
    // "30/1", giving 30 and 1.
    TestCaptureFormat read;
    std::string rate = "30/1";
    if (!params::readInt(*given, "width", 16, 7680, read.width, error) ||
        !params::readInt(*given, "height", 16, 4320, read.height, error) ||
        !params::readString(*given, "framerate", 16, false, rate, error) ||
        !params::readBool(*given, "interlaced", read.interlaced, error)) {
      bad(error);
      return;
    }
    // The string reader checks only type and length, so text such as "30" gets this far and is
    // refused with the usage text.
    if (!readTestRate(rate, read)) {
      bad(usage);
      return;
    }
    format = read;
  }
  // Presence and format are handed over together after both have been read, so a bad format also
  // keeps a valid "present" from taking effect.
  if (!controlTestCapture(deviceId, present, format, error)) {
    respondError(id, protocol::code::kNotFound, error, false);
    return;
  }
  respondOk(id, {{"deviceId", deviceId}});
}

}  // namespace tolvan

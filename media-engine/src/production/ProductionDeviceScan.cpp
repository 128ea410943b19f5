// Starting an input, with a fresh device scan first for a capture device
// that is opened again: a reconnected device may come back under a new id
// or with other modes.
#include "production/ProductionEngine.h"

#include "capture/CaptureRegistry.h"

namespace tolvan {

void ProductionEngine::startInput(Input& input) {
  if (input.source.kind == InputSource::kMirror && !takeMirrored(input)) return;
  if (input.source.kind != InputSource::kCapture || input.restarts < 1) {
    openInput(input);
    return;
  }
  input.scanning = true;
  const uint64_t generation = ++input.scanGeneration;
  CaptureRegistry::listAsync(runtime_, [this, alive = std::weak_ptr<bool>(alive_), id = input.id,
                                        generation](CaptureRegistry::Scan scan) {
    auto flag = alive.lock();
    if (!flag || !*flag) return;
    Input* found = find(id);
    // A later scan of this input finishes the job.
    if (!found || found->scanGeneration != generation) return;
    found->scanning = false;
    if (canStartInput(*found) && resolveReopenedDevice(*found, scan.devices)) {
      openInput(*found);
    }
  });
}

bool ProductionEngine::resolveReopenedDevice(Input& input,
                                             const std::vector<CaptureDevice>& devices) {
  const CaptureDevice& stored = input.source.device;
  std::string unused;
  const CaptureDevice* device = findCaptureDevice(devices, stored.id, "", unused);
  // A platform camera that came back under a new id is found by its name,
  // unless several devices share it.
  if (!device && stored.backend == "platform") {
    device = findCaptureDevice(devices, "", stored.name, unused);
  }
  if (!device) {
    scheduleRetry(input, "\"" + stored.name + "\" is not connected");
    return false;
  }

  InputSource source = input.source;
  // A card's format comes from its signal.
  const bool accepted =
      device->kind == "card" || resolveMode(device->modes, source.requestedMode, source);
  if (!accepted) {
    scheduleRetry(
        input, "\"" + device->name + "\"" +
                   (source.requestedMode ? " no longer offers " + source.requestedMode->describe()
                                         : std::string(" reports no usable capture mode")));
    return false;
  }
  source.device = *device;
  input.source = std::move(source);
  return true;
}

}  // namespace tolvan

// What this machine and its GStreamer installation can do, and the video
// encoders verified one at a time in child copies of the engine on a thread
// of its own, so the main loop never waits for an encoder.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/EncoderCatalogue.h"
#include "capabilities/PlatformFacts.h"
#include "capabilities/RenderingCheck.h"
#include "core/Json.h"
#include "core/Log.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {

// One media API of the capabilities record: the elements that belong to it
// and the "api" of its encoders.
struct MediaApi {
  std::string id;
  std::vector<std::string> elements;
  std::string encoderApi;  // empty: the API has no encoders of its own
};

const std::vector<MediaApi>& mediaApis();
Json encoderJson(const EncoderInfo& encoder);

class CapabilityManager {
 public:
  // The element names whose presence is reported, the same on every machine.
  static const std::vector<std::string>& buildingBlocks();

  // How one encoder is probed; the engine probes in a child copy of itself.
  using Prober = std::function<ProbeOutcome(const EncoderInfo&, const std::atomic<bool>& cancel)>;
  using Progress = std::function<void(Json)>;
  using Done = std::function<void()>;

  CapabilityManager(const GStreamerRuntime& gstreamer, LogLevel probeLogLevel);
  ~CapabilityManager();
  CapabilityManager(const CapabilityManager&) = delete;
  CapabilityManager& operator=(const CapabilityManager&) = delete;

  // Main loop, while no probe run is under way.
  void collect();
  // False (both callbacks dropped) while a run is under way. The callbacks
  // run on the probe thread.
  bool startProbes(Progress progress, Done done);
  // Ends the child under way and joins the probe thread.
  void stop();

  Json snapshot() const;
  bool probing() const { return running_.load(); }
  std::vector<EncoderInfo> encoders() const;

  // Whether the machine draws in software only, told in "gpuNote"; set by
  // the runtime.
  std::shared_ptr<const RenderingCheck> rendering;

  // Replaces the child-process probe, for tests that script outcomes.
  void setProber(Prober prober) { prober_ = std::move(prober); }

 private:
  void runProbes(Progress progress, Done done);
  // The list's note, then which case of software drawing holds.
  std::string gpuNote() const;
  Json mediaApisJson() const;         // with the lock held
  Json preferredEncodersJson() const;  // with the lock held

  const GStreamerRuntime& gstreamer_;
  LogLevel logLevel_;
  PlatformInfo platform_;
  GpuEnumeration gpus_;
  std::map<std::string, bool> elements_;
  Prober prober_;

  mutable std::mutex mutex_;
  std::vector<EncoderInfo> catalogue_;
  std::string startedAt_;
  std::string completedAt_;

  std::thread probeThread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> complete_{false};
};

}  // namespace tolvan

// One running device output: a pipeline of its own ("output-" + id) fed
// from a picture tap and, when the output has sound, a mix tap. Every tapped
// buffer is re-stamped into the output's appsrcs without ever holding the
// producer back: a buffer that finds its appsrc full is dropped and counted.
// The output reports its state as output.stateChanged and describes itself.
//
// Everything runs on the main loop except push(), which runs on the taps'
// streaming threads. Lock order: a tap's lock, then `mutex_`; nothing calls
// into a tap while holding `mutex_`.
//
// The surface chain on a machine without native surfaces, for instance:
//   gst-launch-1.0 appsrc name=video-src is-live=true format=time !
//     queue max-size-buffers=2 leaky=downstream ! fakesink sync=false
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/AudioDevice.h"
#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "gst/PipelineError.h"
#include "output/OutputSpec.h"
#include "output/SdiDevice.h"
#include "output/VirtualCameraFeed.h"

namespace tolvan {

class VideoSurfaceManager;

class OutputSink {
 public:
  using EventSink = std::function<void(const char* event, Json data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  // Most buffers an appsrc may hold before new ones are refused.
  static constexpr uint64_t kPictureLimit = 2;
  static constexpr uint64_t kSoundLimit = 50;

  // The hand-over into one appsrc. The counters are atomic: a buffer refused
  // on a contended lock is counted without it, and describe() reads them
  // without taking it.
  struct Stream {
    GstElement* appsrc = nullptr;  // held; null when the chain has none
    GstCaps* caps = nullptr;       // held; the caps last set on the appsrc
    std::atomic<uint64_t> pushed{0};
    std::atomic<uint64_t> dropped{0};
  };

  // Builds nothing and sends nothing; the state is "starting".
  OutputSink(std::string id, OutputSpec spec, CompositionBackend backend,
             std::shared_ptr<MediaTap> videoTap, std::shared_ptr<MediaTap> audioTap,
             VideoSurfaceManager& surfaces, EventSink emit, CallbacksFactory callbacksFactory);
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  // The playback device an audio output with a device id plays on; without
  // one, its start fails with DEVICE_NOT_FOUND. Before start().
  void setAudioDevice(AudioDevice device) { audioDevice_ = std::move(device); }
  // The SDI outputs listed for an SDI output's start, so that its build
  // doesn't list them itself. Before start().
  void setSdiOutputs(std::vector<SdiDevice> outputs) { sdiOutputs_ = std::move(outputs); }

  // Builds the chain of the output's kind, starts the pipeline, subscribes
  // to the taps and reports "running". On failure: false, the message (and,
  // when asked, the whole error), no pipeline, no event, state "starting".
  bool start(std::string& message, PipelineError* failure = nullptr);

  // One tapped buffer into `stream`'s appsrc, stamped with its clock time
  // minus the output pipeline's base time (all pipelines share the system
  // clock). Refused and counted when the appsrc already holds `limit`
  // buffers; skipped uncounted before the pipeline runs. Never waits.
  void push(Stream& stream, GstBuffer* buffer, GstCaps* caps, uint64_t clockTime,
            uint64_t limit);

  // Stops feeding; with `wait` the pipeline is stopped here (at most 3 s) and
  // kept for describe(), without it it is released in the background. Sends
  // "stopped".
  void stop(bool wait);

  // {"outputId", "camera", "deviceName", "sdi", "state", "error", "source",
  // "kind", "ndiName", "sink", "frames", "droppedFrames", "audioBuffers",
  // "pipeline"}. Takes none of the hand-over's locks, so asking never costs
  // a picture; only the virtual camera's count is read under its own lock.
  Json describe() const;

  const std::string& id() const { return id_; }
  const OutputSpec& spec() const { return spec_; }
  const std::string& state() const { return state_; }
  // The pipeline, for inspection; null before start, after a failed start
  // and after a stop without waiting.
  ManagedPipeline* pipeline() const { return pipeline_.get(); }

 private:
  bool build(PipelineError& error);
  GstElement* buildPictureHead(PipelineError& error);
  bool buildSurface(GstElement* head, PipelineError& error);
  bool buildNdi(GstElement* head, PipelineError& error);
  bool buildAudioDevice(PipelineError& error);
  // The SDI chain (OutputSinkSdi.cpp) and the virtual camera
  // (OutputSinkCamera.cpp).
  bool buildSdi(GstElement* head, PipelineError& error);
  bool buildVirtualCamera(GstElement* head, PipelineError& error);
  // Brings any picture to width x height at fpsNum/fpsDen with square
  // pixels, letterboxed or pillarboxed, in BGRA system memory. Its elements
  // are named prefix + "-" + a suffix. Returns the last one, or null.
  GstElement* fitFrames(GstElement* from, int width, int height, int fpsNum, int fpsDen,
                        const std::string& prefix, PipelineError& error);
  // Nothing reaches the virtual camera's sender after this.
  void dropCameraSender();
  GstElement* addAppsrc(const char* name, PipelineError& error);
  void keepStream(Stream& stream, GstElement* appsrc);
  void subscribeTaps();
  void logTarget() const;

  void onPipelineError(const std::string& message);
  void setState(const std::string& state, const std::string& error);
  void detachTaps();
  // Drops the appsrcs, their caps and the pipeline element; under `mutex_`.
  void releaseElementsLocked();

  const std::string id_;
  const OutputSpec spec_;
  const CompositionBackend backend_;
  const std::shared_ptr<MediaTap> videoTap_;
  const std::shared_ptr<MediaTap> audioTap_;
  VideoSurfaceManager& surfaces_;
  const EventSink emit_;
  const CallbacksFactory callbacksFactory_;
  std::unique_ptr<ManagedPipeline> pipeline_;
  std::string state_ = "starting";
  std::string error_;
  std::string sinkName_;
  std::optional<AudioDevice> audioDevice_;
  std::optional<std::vector<SdiDevice>> sdiOutputs_;
  GstElement* sdiVideoSink_ = nullptr;  // held; the SDI picture sink
  GstElement* sdiAudioSink_ = nullptr;  // held; the SDI sound sink
  // The virtual camera's hand-over, shared with its sink's handler; null for
  // other kinds. It has its own lock, never taken while `mutex_` is held.
  std::shared_ptr<VirtualCameraFeed> cameraFeed_;
  int videoSubscription_ = 0;
  int audioSubscription_ = 0;

  // Guards what push() reads: what follows. The main loop writes these only
  // under it; describe() and the rest of the main loop read the members
  // above without it, since push() never touches them.
  std::mutex mutex_;
  GstElement* pipelineElement_ = nullptr;  // held; clock and base time
  Stream videoStream_;
  Stream audioStream_;
  bool accepting_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

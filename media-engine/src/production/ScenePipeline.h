// One scene composed on a pipeline of its own: each layer's frames come from
// a media tap (Program, Preview or an input) into an appsrc, the composition
// backend's mixer lays them over black at the scene's size and rate, and the
// result feeds the scene's tap. The owner makes it, starts it, stops it and
// destroys it; a failure while running reaches the owner through a callback
// on the main loop.
//
// The graph of a 1280x720 scene on "cpu" with one cropped layer, the
// appsrc in place of a videotestsrc:
//   gst-launch-1.0 compositor name=compositor background=black
//     sink_1::xpos=640 sink_1::width=320 sink_1::height=360 sink_1::zorder=1 !
//     video/x-raw,format=AYUV,width=1280,height=720,framerate=30/1 !
//     queue leaky=downstream max-size-buffers=4 ! fakesink
//     videotestsrc pattern=black is-live=true !
//     video/x-raw,format=AYUV,width=1280,height=720,framerate=30/1 !
//     queue leaky=downstream max-size-buffers=2 ! compositor.sink_0
//     videotestsrc is-live=true ! video/x-raw,width=1920,height=1080 !
//     queue leaky=downstream max-size-buffers=2 ! videocrop left=480 right=480 !
//     compositor.sink_1
//
// Lock order: a layer's delivery runs under its source tap's lock and takes
// this pipeline's lock inside it; `stop` unsubscribes before it takes the
// lock, so a delivery never meets released elements.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "gst/PipelineError.h"
#include "production/PictureBorder.h"
#include "production/SceneSpec.h"

namespace tolvan {

class ScenePipeline {
 public:
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;
  using FailureCallback = std::function<void(const std::string& message)>;

  struct Layer {
    Layer(SceneLayerSpec layerSpec, std::shared_ptr<MediaTap> source)
        : spec(std::move(layerSpec)), layerTap(std::move(source)) {}
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    const SceneLayerSpec spec;
    // Null: its input doesn't exist. Main loop only (see `follow`).
    std::shared_ptr<MediaTap> layerTap;
    int subscription = 0;
    // Held while built; guarded by the pipeline's lock.
    GstElement* appsrc = nullptr;
    GstPad* pad = nullptr;
    GstCaps* caps = nullptr;  // the caps last set on the appsrc
    std::atomic<int32_t> sourceWidth{0};
    std::atomic<int32_t> sourceHeight{0};
    int32_t placedWidth = -1;  // main loop only
    int32_t placedHeight = -1;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> droppedFrames{0};
    uint32_t zorder = 0;  // of its pad
    // Drawn by the layer itself where the mixer's pads draw none; built and
    // released with the pipeline, used on the main loop.
    std::unique_ptr<PictureBorder> border;
  };

  // Layer i takes the i-th source tap (none when `sources` is shorter).
  ScenePipeline(std::string id, const SceneSpec& spec, CompositionBackend backend,
                std::vector<std::shared_ptr<MediaTap>> sources, std::shared_ptr<MediaTap> tap,
                CallbacksFactory callbacksFactory, FailureCallback onFailed);
  ~ScenePipeline();
  ScenePipeline(const ScenePipeline&) = delete;
  ScenePipeline& operator=(const ScenePipeline&) = delete;

  // Builds, plays and subscribes the layers; false with `error` filled, and
  // everything stopped, when that fails.
  bool start(std::string& error);
  // Safe to call more than once.
  void stop();
  // Unsubscribes the layers and stops accepting frames; the graph stays.
  void detachTaps();
  // {"backend", "layers", "pipeline"}.
  Json describe() const;

  // A frame of the layer's source, on that tap's delivery thread. Never
  // waits: a full appsrc drops the frame.
  void push(Layer& layer, GstBuffer* buffer, GstCaps* caps);
  // Sizes and shows the layer's pad for the source size it has; main loop.
  void place(Layer& layer);
  // The layers of input `inputId` take `tap` (null: the input is gone, and
  // they are hidden); each is placed again for the new input's first frame.
  // Main loop.
  void follow(const std::string& inputId, const std::shared_ptr<MediaTap>& tap);
  // The ids of the inputs its layers name that don't exist, each once.
  std::vector<std::string> missingInputs() const;

  const std::vector<std::unique_ptr<Layer>>& layers() const { return layers_; }
  ManagedPipeline* managed() const { return pipeline_.get(); }
  const CompositionBackend& backend() const { return backend_; }

 private:
  bool build(PipelineError& error);
  // The mixer's pad for the next picture, or null with `error` filled.
  GstPad* requestPad(GstElement* mixer, PipelineError& error);
  bool buildLayer(size_t index, GstElement* mixer, PipelineError& error);
  void installCallbacks();
  // Takes the frames of the layer's tap while the pipeline runs.
  void subscribe(Layer& layer);

  const std::string id_;
  const int32_t width_;
  const int32_t height_;
  const int32_t fps_;
  const CompositionBackend backend_;
  std::vector<std::unique_ptr<Layer>> layers_;
  const std::shared_ptr<MediaTap> tap_;
  CallbacksFactory callbacksFactory_;
  FailureCallback onFailed_;
  std::unique_ptr<ManagedPipeline> pipeline_;

  // Guards running_, pipelineElement_ and each layer's held elements and
  // caps. Deliveries share it, each touching only its own layer; the main
  // loop takes it alone.
  mutable std::shared_mutex mutex_;
  GstElement* pipelineElement_ = nullptr;  // held
  bool running_ = false;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The presentation time of the mixer's next picture; all bits set: none.
  std::shared_ptr<std::atomic<uint64_t>> nextOutputPts_ =
      std::make_shared<std::atomic<uint64_t>>(GST_CLOCK_TIME_NONE);
};

}  // namespace tolvan

// The capture pipeline of one device or test-tone source of the mixer: the
// sound is brought into the mix format, measured every 50 ms and handed to
// the source's AudioBridge, on a pipeline of its own so a failing device
// never stops the program mix. Started once; a retry is a new object.
//
// Main loop only, except onNewSample (the appsink's streaming thread).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

#include "audio/AudioBridge.h"
#include "audio/AudioLevels.h"
#include "audio/AudioSourceSpec.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {

class AudioInputPipeline {
 public:
  // All three run on the main loop, never after stop/stopAsync or the
  // destructor began.
  struct Events {
    std::function<void()> onStarted;  // the first buffer reached the bridge
    std::function<void(const std::string& message)> onError;  // at most once
    std::function<void(const AudioLevels& levels)> onLevels;  // every 50 ms
  };

  // What the appsink's new-sample callback works with, kept apart from the
  // pipeline object so the streaming thread never touches it. Owned by the
  // appsink's callbacks.
  struct SampleHandoff {
    std::shared_ptr<AudioBridge> bridge;
    GstElement* pipelineElement = nullptr;  // borrowed
    std::atomic<bool> firstSampleSeen{false};
    std::function<void()> onFirstSample;
  };

  // Makes the ManagedPipeline "audio:" + id; nothing is built or started.
  AudioInputPipeline(std::string id, const AudioSourceSpec& spec,
                     std::shared_ptr<AudioBridge> bridge);
  ~AudioInputPipeline();
  AudioInputPipeline(const AudioInputPipeline&) = delete;
  AudioInputPipeline& operator=(const AudioInputPipeline&) = delete;

  // Builds and starts the graph; false with `error` filled when either fails.
  bool start(ManagedPipeline::Callbacks callbacks, Events events, PipelineError& error);
  // Bounded synchronous stop (at most 3 s); no event follows.
  void stop(const std::string& reason);
  // `done` runs on the main loop when the teardown ended; no event follows.
  void stopAsync(const std::string& reason, std::function<void(bool ok)> done);

  static GstFlowReturn onNewSample(GstAppSink* appsink, gpointer handoff);

  const std::string id;
  const AudioSourceSpec spec;
  const std::shared_ptr<AudioBridge> bridge;
  const std::unique_ptr<ManagedPipeline> pipeline;

 private:
  bool build(PipelineError& error);
  void raiseErrorOnce(const std::string& message);

  Events events_;
  bool stopped_ = false;
  bool errorRaised_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

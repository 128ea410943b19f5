// A stand-in for the mixer's side of an audio bridge: a managed pipeline
// with a live appsrc that the bridge is attached to, feeding a sink that
// records every buffer it gets.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/AudioBridge.h"
#include "gst/ManagedPipeline.h"

namespace tolvan::test {

class BridgeReceiver {
 public:
  struct Received {
    uint64_t pts;
    uint64_t duration;
    std::size_t bytes;
  };

  // Built and started; false from ok() when that failed.
  BridgeReceiver();
  ~BridgeReceiver();

  bool ok() const { return ok_; }
  void attach(AudioBridge& bridge) { bridge.attach(appsrc_, pipeline.pipeline); }
  std::vector<Received> received();
  std::size_t count();
  // The pipeline's running time now.
  uint64_t runningNow();

  ManagedPipeline pipeline{"program", "audio-program", {}};

 private:
  static void onHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer self);

  GstElement* appsrc_ = nullptr;  // belongs to the pipeline's bin
  bool ok_ = false;
  std::mutex lock_;
  std::vector<Received> received_;
};

}  // namespace tolvan::test

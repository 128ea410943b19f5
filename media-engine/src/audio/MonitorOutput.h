// Plays the mixer's monitor mix on the machine's speakers, from the monitor
// mix's tap, on a pipeline of its own so that a failing playback device
// never stops the program mix. The mixer owns one for its whole life, starts
// it whenever its program pipeline has started and stops it when the mixer
// stops or the last source goes.
//
// The playback graph is not built yet: start and stop change nothing, and
// the description reads an idle monitor (no element, no restarts).
//
// Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan {

class MonitorOutput {
 public:
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  MonitorOutput(std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFor);
  ~MonitorOutput();
  MonitorOutput(const MonitorOutput&) = delete;
  MonitorOutput& operator=(const MonitorOutput&) = delete;

  // Nothing while it already plays.
  void start();
  // Any state to idle; a pending reopen is cancelled.
  void stop();

  // The name of the element that plays the sound; empty while nothing plays.
  const std::string& element() const { return element_; }
  // Reopens since the last start.
  int restarts() const { return restarts_; }

 private:
  std::shared_ptr<MediaTap> tap_;
  CallbacksFactory callbacksFor_;
  std::string element_;
  int restarts_ = 0;
};

}  // namespace tolvan

// Plays the mixer's monitor mix on the machine's speakers, from the monitor
// mix's tap, on a pipeline of its own ("monitor-output") so that a failing
// playback device never stops the program mix: a failure is logged, the
// pipeline dropped and reopened after 1, 2, 5, then every 10 s. The mixer
// owns one for its whole life, starts it whenever its program pipeline has
// started and stops it when the mixer stops or the last source goes.
//
//   gst-launch-1.0 appsrc name=monitor-src format=time is-live=true ! queue !
//     audioconvert ! audioresample ! autoaudiosink
//
// TOLVAN_ENGINE_TEST_MONITOR_FAULTS (a comma-separated list, one entry per
// open in this process) gives an open a sink that fails after that many
// buffers; a missing or negative entry opens the normal sink.
//
// Main loop only, except `push`, which runs on the tap's delivery thread.
#pragma once

#include <gst/gst.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan {

namespace test {
struct MonitorAccess;
}

class MonitorOutput {
 public:
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  static constexpr const char* kPipelineId = "monitor-output";
  // Reopen delays, indexed by the attempt count clamped to 0..3.
  static constexpr std::array<int, 4> kRetryDelaysMs{1000, 2000, 5000, 10000};
  // Buffers waiting in the appsrc beyond which the monitor drops sound.
  static constexpr guint64 kMaxQueuedBuffers = 20;

  MonitorOutput(std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFor);
  ~MonitorOutput();
  MonitorOutput(const MonitorOutput&) = delete;
  MonitorOutput& operator=(const MonitorOutput&) = delete;

  // Nothing while it already runs; otherwise opens with the retry count
  // back at 0 (a failed open waits for its first retry).
  void start();
  // Any state to idle; a pending reopen is cancelled.
  void stop();

  // The name of the element that plays the sound; empty while nothing plays.
  const std::string& element() const { return element_; }
  // Reopens since the last start.
  int restarts() const { return restarts_; }

 private:
  friend struct test::MonitorAccess;

  bool open(std::string& error);
  void fail(const std::string& message);
  void close(const std::string& reason);
  void scheduleRetry();
  void onRetryTimer();
  // The tap's delivery thread.
  void push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime);

  // MonitorOutputFaults.cpp: the test sink.
  // The entry of TOLVAN_ENGINE_TEST_MONITOR_FAULTS for this open: buffers
  // before the sink fails, or -1 for the normal sink.
  static int nextMonitorFault();
  // A fake sink that refuses (once) to go from PLAYING to PAUSED.
  static GType faultySinkType();
  // Lets `count` buffers pass the sink, then posts a write error once and
  // drops every later buffer.
  static void injectFault(GstElement* sink, int count);

  std::shared_ptr<MediaTap> tap_;
  CallbacksFactory callbacksFor_;
  std::unique_ptr<ManagedPipeline> pipeline_;
  bool running_ = false;
  int attempt_ = 0;
  int restarts_ = 0;
  guint retryTimer_ = 0;
  int subscription_ = 0;
  std::string element_;
  std::mutex mutex_;  // guards the three below between push and the main loop
  GstElement* appsrc_ = nullptr;           // held
  GstElement* pipelineElement_ = nullptr;  // held
  GstCaps* caps_ = nullptr;                // held
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

// One recording or stream: the pictures of one media tap and the sound of
// another, encoded with the first encode plan that works and muxed into a
// file or into a byte stream sent to the app over a local TCP connection.
//
// A recorder starts "starting" and moves to "recording" on its first encoded
// frame; a plan that can't start, produces no encoded frame within 10 s or
// fails while starting gives way to the next plan. It pauses without a gap,
// changes its video bitrate live, drains into the file on `stop` (within
// 15 s) and finishes at once, blocking, at shutdown. "stopped" and "error"
// are final. Every state change goes to the app as "recording.stateChanged"
// or "stream.stateChanged".
//
// The files by concern: Recorder.cpp (construction, states, pause, bitrate),
// RecorderLifecycle.cpp (plans, deadlines, failover), RecorderFinishing.cpp
// (stop, finish, shutdown), RecorderGraph.cpp (the media graph),
// RecorderFile.cpp (the file, robust muxing and its split into new files),
// RecorderStream.cpp (the connection to the app), RecorderStats.cpp (what it
// reports of itself), RecorderFeed.* (what streaming threads touch).
//
// Everything here runs on the main loop. Streaming-thread callbacks reach it
// only through posted jobs that check the recorder's alive flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "output/RecorderFigures.h"
#include "output/RecordingSpec.h"
#include "output/VideoEncodePlan.h"

namespace tolvan {

namespace recorder_detail {
class RecorderFeed;
}

// Seconds of recorded time an MP4 or MOV file reserves index space for, and
// after which it goes on in a new file; for tests, 1 to 10800 (3 h, also the
// value when unset or invalid).
inline constexpr const char* kReservedSecondsVariable = "TOLVAN_ENGINE_TEST_RESERVED_SECONDS";
// For tests: a recording leaves out the sound of its first that many ms (1
// to 60000), as if none had come yet.
inline constexpr const char* kSoundHoldVariable = "TOLVAN_ENGINE_TEST_SOUND_HOLD_MS";
// For tests: the end of the pictures waits that many ms (1 to 60000) before
// the muxer, as on a machine too busy to finish a file in time.
inline constexpr const char* kMuxerHoldVariable = "TOLVAN_ENGINE_TEST_MUXER_HOLD_MS";

class Recorder {
 public:
  using Emit = std::function<void(const std::string& event, const Json& data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& id)>;
  // A file as the file system last saw it: any write changes one of these.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  Recorder(std::string id, RecordingSpec spec, std::vector<VideoEncodePlan> plans,
           std::string aacEncoder, CompositionBackend backend, int32_t width, int32_t height,
           std::shared_ptr<MediaTap> videoTap, std::shared_ptr<MediaTap> audioTap, Emit emit,
           CallbacksFactory makeCallbacks, std::function<void()> onFinished);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Tries the plans in order; false with a message when none started.
  bool start(std::string& error);
  // Asks for a clean end; "stopped" or "error" comes later.
  void stop();
  bool pause();
  bool resume();
  bool setVideoBitrate(int32_t kbps);
  // At shutdown: ends within the timeout plus one bounded pipeline stop.
  // Never calls the finished notice.
  void finishBlocking(int timeoutMs);

  const std::string& id() const { return id_; }
  const RecordingSpec& spec() const { return spec_; }
  const std::string& state() const { return state_; }
  const std::string& error() const { return error_; }
  const std::vector<VideoEncodePlan>& plans() const { return plans_; }
  // Past the end of `plans` when no plan runs.
  size_t planIndex() const { return planIndex_; }
  const std::vector<std::string>& failedPlans() const { return failedPlans_; }
  const std::string& aacEncoder() const { return aacEncoder_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  // Null when no plan runs.
  const ManagedPipeline* pipeline() const { return pipeline_.get(); }
  // A new reference to the running graph, for queries; null without one.
  GstElement* graph() const;
  RecorderFigures figures() const;
  // The running figures the app gets each second (RecorderStats.cpp).
  Json stats() const;
  // The whole state: the figures, the request, the plans and the pipeline.
  Json describe() const;
  // Sent to the app rather than written to a file.
  bool sendsToApp() const { return spec_.isStream() || spec_.port > 0; }

 private:
  // Starting and failing over (RecorderLifecycle.cpp).
  bool startPlan(size_t index, std::string& error);
  std::string planLine(size_t index, const std::string& reason) const;
  std::string noPlanLeftText() const;
  void failOver(const std::string& reason);
  void onRetired(ManagedPipeline* retired);
  void onPipelineError(const std::string& message, uint64_t generation);
  void onEncodedFrame(uint64_t generation);
  void onProfile(const std::string& profile, const std::string& level, uint64_t generation);
  void onEndOfStream(uint64_t generation);
  static gboolean onStartDeadline(gpointer self);
  static gboolean onStopDeadline(gpointer self);
  void subscribeTaps();
  void detachTaps();

  // Finishing (RecorderFinishing.cpp).
  void finish(bool ok, const std::string& message);
  void onFinalJob(bool released);
  void endAtShutdown(bool finished, const std::string& message);
  // The final state: "stopped" when ok, else "error" with the message or,
  // without one, the didn't-stop-cleanly text.
  void settle(bool ok, const std::string& message);

  // The graph (RecorderGraph.cpp).
  bool build(const VideoEncodePlan& plan, PipelineError& error);
  bool buildVideo(const VideoEncodePlan& plan, GstElement* mux, PipelineError& error);
  bool buildAudio(GstElement* mux, PipelineError& error);
  bool linkIntoMux(GstElement* queue, GstElement* mux, const char* kind, PipelineError& error);
  void watchEncoded(GstElement* element, bool caps);

  // The muxer and the file (RecorderFile.cpp); returns what the branches
  // link into.
  GstElement* buildFileSink(const char* muxer, PipelineError& error);
  // Once the graph has started: adds the plain file sink held back by
  // `buildFileSink`, which opens its file; false with the reason when it
  // can't.
  bool openFile(PipelineError& error);
  void releaseHeldFile();
  // Seconds between key frames: the file splitter holds a whole group of
  // pictures before the muxer sees it, so its files get shorter groups.
  double keyFrameSeconds() const;
  // Before a pipeline goes down: lets go of any streaming thread waiting
  // inside the file splitter, which the state change would wait for.
  static void wakeSplit(const ManagedPipeline& pipeline);
  // What is at `path` before the recording starts, so that its end can tell
  // a file it wrote from one it left alone.
  void noteFileBefore();
  // An end without a picture in the file: removes the files this recorder
  // created or wrote into, none of which can hold anything worth playing,
  // and leaves the list of files empty.
  void discardUnwrittenFiles();
  // Any end with a picture: removes the last file when it is an MP4 or MOV
  // file whose index lists no sample (its muxer never wrote one: an end that
  // didn't finish it before the first index rewrite), and takes it off the
  // list. Other files, and an MP4 whose index lists samples, play.
  void discardUnplayableFile();
  // All that an end does to the files: after the graph is down, before the
  // final state names them.
  void settleFiles();
  // The file at `path` is the one that was there before and this recording
  // never wrote into it, or there is none.
  bool leftAlone(const std::string& file) const;

  // The connection to the app (RecorderStream.cpp).
  bool connectStream(PipelineError& error);
  void closeStream();
  static GstFlowReturn onStreamSample(GstElement* appsink, gpointer context);

  // What each callback installed in a plan's graph holds; freed with the
  // callback.
  struct PlanContext {
    Recorder* recorder;  // used only on the main loop, once `alive` holds
    std::weak_ptr<bool> alive;
    std::shared_ptr<recorder_detail::RecorderFeed> feed;
    uint64_t generation;
  };
  PlanContext* newContext() const;
  static void deleteContext(gpointer context);
  static void deleteClosureContext(gpointer context, GClosure*);
  // Runs `job` on the main loop unless the recorder is gone by then.
  static void post(const PlanContext& context, std::function<void(Recorder&)> job);
  static GstPadProbeReturn onEncoded(GstPad* pad, GstPadProbeInfo* info, gpointer context);
  static GstPadProbeReturn onEncodedCaps(GstPad* pad, GstPadProbeInfo* info, gpointer context);
  static void onKeepUpOverrun(GstElement* queue, gpointer context);
  // Keeps the frame-rate element's counts before they are lost: it starts
  // them again whenever the graph stops.
  void captureRate() const;

  void setState(const std::string& state, const std::string& error);
  // "Stream " or "Recording ", for log lines.
  std::string logPrefix() const;
  void removeTimer(unsigned& timer);
  static double msSince(std::chrono::steady_clock::time_point since);

  const std::string id_;
  RecordingSpec spec_;  // videoBitrateKbps follows live changes
  const std::vector<VideoEncodePlan> plans_;
  const std::string aacEncoder_;
  const CompositionBackend backend_;
  const int32_t width_;
  const int32_t height_;
  const std::shared_ptr<MediaTap> videoTap_;
  const std::shared_ptr<MediaTap> audioTap_;
  const Emit emit_;
  const CallbacksFactory makeCallbacks_;
  const std::function<void()> onFinished_;

  std::unique_ptr<ManagedPipeline> pipeline_;
  std::vector<std::unique_ptr<ManagedPipeline>> retiredPipelines_;
  size_t planIndex_ = 0;
  std::vector<std::string> failedPlans_;
  std::string state_ = "starting";
  std::string error_;
  int videoSubscription_ = 0;
  int audioSubscription_ = 0;
  unsigned startTimer_ = 0;
  unsigned stopTimer_ = 0;
  std::chrono::steady_clock::time_point stopRequestedAt_{};
  bool stopRequested_ = false;
  double callMs_ = -1;
  double fileFinishedMs_ = -1;
  double releasedMs_ = -1;
  bool finishing_ = false;
  // What `finish` decided, for a shutdown that overtakes its last job.
  bool finishOk_ = false;
  std::string finishMessage_;
  // The current pipeline's end of stream reached the bus.
  bool endOfStreamSeen_ = false;
  // The generation of the plan that `pipeline_` runs.
  uint64_t generation_ = 0;
  // The plain file sink of the plan being started, until `openFile` adds it.
  GstElement* heldFile_ = nullptr;
  // The file at `path` as it was before the start; unset when there was none.
  std::optional<FileIdentity> fileBefore_;

  std::shared_ptr<recorder_detail::RecorderFeed> feed_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvan

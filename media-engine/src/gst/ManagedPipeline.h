// One GStreamer pipeline with an id and a kind: every media graph of the
// engine is one. The owner builds it with add/link/linkToPad (failures come
// back as a PipelineError), starts it, and the class follows its bus on the
// main loop, keeps its PipelineState, measures it once a second and stops it
// without ever blocking the main loop longer than 3 s.
//
// Everything here runs on the main loop (GLib's default main context), except
// the measure probes and queue overrun handlers (streaming threads) and the
// teardown threads.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Json.h"
#include "gst/PipelineError.h"
#include "gst/PipelineState.h"

namespace tolvan {

class ManagedPipeline {
 public:
  // Each may be empty; an empty one is not called. All are called on the main
  // loop, except onRestartRequired of a bounded stop, which runs on the thread
  // that stops (normally the main loop too).
  struct Callbacks {
    std::function<void(PipelineState state, PipelineState previous, const std::string& reason)>
        onStateChanged;
    std::function<void(const PipelineError& error)> onError;
    std::function<void(const std::string& element, const std::string& message)> onWarning;
    std::function<void(const Json& stats)> onStats;
    std::function<void(const std::string& message)> onRestartRequired;
  };

  // A returned reason turns a bus ERROR into an orderly stop.
  using ExpectedErrorFilter = std::function<std::optional<std::string>(const PipelineError&)>;
  // True keeps the pipeline running past a bus ERROR.
  using ErrorInterceptor = std::function<bool(const PipelineError&)>;
  using ElementMessageHandler = std::function<void(GstMessage*)>;
  using EosHandler = std::function<void()>;
  using BusObserver = std::function<void(GstMessage*)>;
  // Runs on the thread that posts each message, before the bus watch sees
  // it: mostly a streaming thread, holding whatever locks it holds.
  using SyncObserver = std::function<void(GstMessage*)>;
  // Adds keys to the statistics record; gets the seconds since the last tick.
  using StatsExtender = std::function<void(Json& stats, double seconds)>;

  // What flows through one element's sink pad. Shared by the pipeline and the
  // pad probe; the counters are written on the streaming thread.
  struct MeasurePoint {
    MeasurePoint() = default;
    MeasurePoint(const MeasurePoint&) = delete;
    MeasurePoint& operator=(const MeasurePoint&) = delete;
    ~MeasurePoint();

    std::string name;
    std::string elementName;
    GstElement* pipeline = nullptr;  // borrowed: clock and base time for latency
    GstPad* pad = nullptr;           // owned reference to the element's "sink" pad
    gulong probeId = 0;
    bool measureLatency = false;
    bool detectGaps = false;
    std::atomic<uint64_t> frames{0};
    uint64_t framesAtLastTick = 0;
    uint64_t droppedFrames = 0;  // largest QoS dropped count of the element

    std::mutex lock;  // guards everything below
    double latencySumMs = 0.0;
    double latencyMaxMs = 0.0;
    uint64_t latencyCount = 0;
    uint64_t lastPts = GST_CLOCK_TIME_NONE;
    uint64_t frameDuration = GST_CLOCK_TIME_NONE;
    uint64_t timestampGaps = 0;
    // The pad's current segment, so that buffer times compare with running
    // time even after seeks and loops.
    GstSegment segment{};
  };

  ManagedPipeline(std::string id, std::string kind, Callbacks callbacks);
  ~ManagedPipeline();
  ManagedPipeline(const ManagedPipeline&) = delete;
  ManagedPipeline& operator=(const ManagedPipeline&) = delete;

  // Brings the pipeline to NULL (bounded) unless already torn down and
  // detaches its main-loop sources and probes.
  void teardown();

  // Building. Each returns null/false with `error` filled; nothing is logged.
  // The returned element belongs to the pipeline's bin.
  // `configure` sets the element up before it joins the bin: a pipeline
  // whose start is still under way on GStreamer's thread starts what joins
  // it at once, and what an element reads as it starts (an appsrc's format)
  // must be set by then.
  GstElement* add(const char* factoryName, const char* name, PipelineError& error,
                  const std::function<void(GstElement*)>& configure = {});
  // Pads by name when given (an element with several of a direction);
  // otherwise any that fit.
  bool link(GstElement* first, GstElement* second, PipelineError& error,
            const char* firstPad = nullptr, const char* secondPad = nullptr);
  bool linkToPad(GstElement* element, GstPad* pad, PipelineError& error);

  // Sets PLAYING (or PAUSED) and starts the bus watch and the statistics
  // timer. Does not change `state`: that follows the pipeline's own messages.
  // A refused start leaves the pipeline at NULL (or announced stuck), changes
  // no state and calls no callback.
  bool start(PipelineError& error, bool paused = false);
  // Synchronous stop: waits at most 3 s.
  void stop(const std::string& reason);
  // Stops each pipeline as `stop` does, all at once: every NULL change
  // starts before any is waited for, and one 3 s bound covers them all.
  static void stopAll(const std::vector<ManagedPipeline*>& pipelines, const std::string& reason);
  void setState(PipelineState newState, const std::string& reason);

  void setExpectedErrorFilter(ExpectedErrorFilter filter);
  void setErrorInterceptor(ErrorInterceptor interceptor);
  void setElementMessageHandler(ElementMessageHandler handler);
  void setEosHandler(EosHandler handler);
  void setBusObserver(BusObserver observer);
  // Set while building, before `start`: no message is posted until then.
  void setSyncObserver(SyncObserver observer);
  void setStatsExtender(StatsExtender extender);

  // Measuring; registered while building, before `start`.
  void measureAt(GstElement* element, const std::string& name, bool measureLatency,
                 bool detectGaps);
  void countQueueDrops(GstElement* queue, const std::string& name);
  // Counts the queue no longer, as uncountAppsrcDrops does: branches taken
  // out of a pipeline that stays (an audio source leaving the mix) call it.
  void uncountQueueDrops(GstElement* queue);
  // Only elements with a "dropped" property are counted.
  void countAppsrcDrops(GstElement* element, const std::string& name);
  // Counts the element no longer and lets it go; what it dropped stays in
  // the total under its name, so "drops" never go down. Elements that come
  // and go (an input's appsrc on every reopen) are uncounted when removed.
  void uncountAppsrcDrops(GstElement* element);
  // {"id", "kind", "state", "stats": the last statistics record}; collects nothing.
  Json describe() const;
  // Closes the latency window and the frame-rate interval.
  Json collectStats();

  // Teardown. Both run the NULL state change on a detached thread.
  // True when NULL was reached within 3 s.
  bool setNullBounded();
  // The two halves of setNullBounded: the NULL change starts on its thread,
  // and the wait ends by the deadline (false, reported as stuck, if not).
  std::shared_future<void> beginSetNull();
  bool awaitSetNull(const std::shared_future<void>& nulled,
                    std::chrono::steady_clock::time_point deadline);
  void setNullAsync(std::function<void(bool ok)> completion);
  // `done` runs exactly once on the main loop (true: NULL reached; false:
  // 3 s passed first), even if the owner destroys the pipeline meanwhile.
  void stopAsync(const std::string& reason, std::function<void(bool ok)> done);
  // Never blocks; the pipeline is destroyed on the main loop once its
  // teardown thread has ended.
  static void releaseAsync(std::unique_ptr<ManagedPipeline> pipeline, const std::string& reason);
  void detachSources();

  // Asynchronous teardowns of any pipeline whose thread is still bringing its
  // GStreamer pipeline to NULL. The thread touches GStreamer until it ends,
  // so at shutdown a count above zero must be treated like a pipeline still
  // being retired: GStreamer must not be deinitialised under it.
  static std::size_t asyncTeardownsInFlight();

  // Owners read these directly.
  const std::string id;
  const std::string kind;
  // Public and replaceable: owners may swap callbacks after construction.
  Callbacks callbacks;
  GstElement* pipeline = nullptr;
  PipelineState state = PipelineState::CREATED;

 private:
  static gboolean onBusMessage(GstBus* bus, GstMessage* message, gpointer self);
  static GstBusSyncReply onSyncMessage(GstBus* bus, GstMessage* message, gpointer hook);
  static gboolean onStatsTick(gpointer self);
  void handleBusMessage(GstMessage* message);
  void handleQos(GstMessage* message);
  void failWith(const PipelineError& error);
  Json pointStats(MeasurePoint& point, double seconds);
  // Adds what an element no longer counted dropped to its name's total.
  void keepUncounted(const std::string& name, uint64_t dropped);

  ExpectedErrorFilter expectedErrorFilter_;
  ErrorInterceptor errorInterceptor_;
  ElementMessageHandler elementMessageHandler_;
  EosHandler eosHandler_;
  BusObserver busObserver_;
  // Owned by the bus's synchronous handler, which outlives this object.
  struct SyncHook;
  SyncHook* syncHook_ = nullptr;
  StatsExtender statsExtender_;

  GstBus* bus_ = nullptr;
  guint busWatchId_ = 0;
  guint statsTimerId_ = 0;

  std::vector<std::shared_ptr<MeasurePoint>> measurePoints_;
  struct QueueCount {
    std::string name;
    GstElement* queue;  // borrowed, only to find the entry again
    std::shared_ptr<std::atomic<uint64_t>> counter;
  };
  std::vector<QueueCount> queueDrops_;
  std::vector<std::pair<std::string, GstElement*>> appsrcDrops_;  // owned references
  // The last counts of elements uncounted, summed by name.
  std::vector<std::pair<std::string, uint64_t>> uncountedDrops_;
  std::vector<std::pair<std::string, uint64_t>> qosDrops_;

  bool tornDown_ = false;
  bool teardownInFlight_ = false;
  std::vector<std::function<void(bool)>> stopWaiters_;
  std::shared_ptr<bool> alive_;

  std::chrono::steady_clock::time_point lastTick_{};
  std::chrono::steady_clock::time_point firstPlaying_{};
  bool hasPlayed_ = false;
  Json lastStats_;
};

}  // namespace tolvan

// The monitor's life: open, the hand-over of the monitor mix into its
// appsrc, failure, reopen and close. The test sink is in
// MonitorOutputFaults.cpp.
#include "audio/MonitorOutput.h"

#include <algorithm>
#include <utility>

#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {
namespace {

constexpr gint64 kAppsrcLatencyNs = 100'000'000;

// What the retry timer holds: nothing happens once the monitor is gone.
struct MonitorRef {
  MonitorOutput* monitor;
  std::weak_ptr<bool> alive;
};

void deleteMonitorRef(gpointer data) { delete static_cast<MonitorRef*>(data); }

// The element that plays the sound: for a bin (autoaudiosink) the sink it
// chose, else the sink itself; named by its factory, or by its type when it
// has none.
std::string playingElement(GstElement* sink) {
  GstElementFactory* factory = gst_element_get_factory(sink);
  std::string name =
      factory ? GST_OBJECT_NAME(factory) : g_type_name(G_OBJECT_TYPE(sink));
  if (!GST_IS_BIN(sink)) return name;
  GstIterator* it = gst_bin_iterate_sinks(GST_BIN(sink));
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    GstElementFactory* chosen = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&item)));
    if (chosen) name = GST_OBJECT_NAME(chosen);
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  return name;
}

// A callback that does nothing once `alive` is gone or false: a released
// pipeline finishes stopping on its own time, possibly after the monitor and
// whoever its callbacks report to.
template <typename... Args>
std::function<void(Args...)> whileAlive(std::function<void(Args...)> callback,
                                        std::weak_ptr<bool> alive) {
  if (!callback) return callback;
  return [callback = std::move(callback), alive = std::move(alive)](Args... args) {
    auto flag = alive.lock();
    if (flag && *flag) callback(args...);
  };
}

template <typename T>
void dropRef(T*& object) {
  if (object) gst_object_unref(object);
  object = nullptr;
}

}  // namespace

MonitorOutput::MonitorOutput(std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFor)
    : tap_(std::move(tap)), callbacksFor_(std::move(callbacksFor)) {}

MonitorOutput::~MonitorOutput() {
  *alive_ = false;
  stop();
}

void MonitorOutput::start() {
  if (running_) return;
  running_ = true;
  attempt_ = 0;
  restarts_ = 0;
  std::string error;
  if (!open(error)) fail(error);
}

void MonitorOutput::stop() {
  running_ = false;
  if (retryTimer_) g_source_remove(retryTimer_);
  retryTimer_ = 0;
  close("monitor stopped");
}

bool MonitorOutput::open(std::string& error) {
  auto pipeline =
      std::make_unique<ManagedPipeline>(kPipelineId, kPipelineId, ManagedPipeline::Callbacks{});
  pipeline->setState(PipelineState::INITIALIZING, "");
  ManagedPipeline& p = *pipeline;
  PipelineError failure;
  GstElement* appsrc = p.add("appsrc", "monitor-src", failure);
  GstElement* queue = appsrc ? p.add("queue", "monitor-queue", failure) : nullptr;
  GstElement* convert = queue ? p.add("audioconvert", "monitor-convert", failure) : nullptr;
  GstElement* resample = convert ? p.add("audioresample", "monitor-resample", failure) : nullptr;
  GstElement* sink = nullptr;
  if (resample) {
    const int fault = nextMonitorFault();
    if (fault >= 0) {
      sink = GST_ELEMENT(g_object_new(faultySinkType(), "name", "monitor-sink", nullptr));
      g_object_set(sink, "sync", TRUE, nullptr);
      gst_bin_add(GST_BIN(p.pipeline), sink);
      injectFault(sink, fault);
    } else {
      sink = p.add("autoaudiosink", "monitor-sink", failure);
    }
  }
  if (sink) {
    // The monitor runs on the system clock like every other pipeline.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "provide-clock")) {
      g_object_set(sink, "provide-clock", FALSE, nullptr);
    }
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE, "max-bytes",
                 static_cast<guint64>(0), "min-latency", kAppsrcLatencyNs, nullptr);
    p.measureAt(resample, "monitor", false, false);
  }
  const bool ok = sink && p.link(appsrc, queue, failure) && p.link(queue, convert, failure) &&
                  p.link(convert, resample, failure) && p.link(resample, sink, failure) &&
                  p.start(failure, false);
  if (!ok) {
    error = failure.message;
    return false;  // the pipeline goes now, within its own bound
  }

  ManagedPipeline::Callbacks callbacks =
      callbacksFor_ ? callbacksFor_(kPipelineId) : ManagedPipeline::Callbacks{};
  const std::weak_ptr<bool> alive = alive_;
  callbacks.onStateChanged = whileAlive(std::move(callbacks.onStateChanged), alive);
  callbacks.onWarning = whileAlive(std::move(callbacks.onWarning), alive);
  callbacks.onStats = whileAlive(std::move(callbacks.onStats), alive);
  callbacks.onRestartRequired = whileAlive(std::move(callbacks.onRestartRequired), alive);
  callbacks.onError = [this, alive, report = std::move(callbacks.onError)](const PipelineError& e) {
    auto flag = alive.lock();
    if (!flag || !*flag) return;
    if (report) report(e);
    postToMainLoop([this, alive, message = e.message] {
      auto flag = alive.lock();
      if (flag && *flag) fail(message);
    });
  };
  p.callbacks = std::move(callbacks);
  element_ = playingElement(sink);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
    pipelineElement_ = GST_ELEMENT(gst_object_ref(p.pipeline));
  }
  pipeline_ = std::move(pipeline);
  subscription_ = tap_->subscribe(
      [this](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
        push(buffer, caps, clockTime);
      },
      false);
  log::info(Subsystem::AUDIO,
            "Monitor playing on " + element_ + (restarts_ > 0 ? " (reopened)" : ""));
  return true;
}

void MonitorOutput::fail(const std::string& message) {
  if (!running_) return;
  log::warning(Subsystem::AUDIO, "Monitor output failed: " + message +
                                     " — the program mix carries on; reopening it");
  close("monitor failed: " + message);
  scheduleRetry();
}

void MonitorOutput::close(const std::string& reason) {
  // Unsubscribed first: once that returns no delivery runs, so the elements
  // can go.
  if (subscription_) tap_->unsubscribe(subscription_);
  subscription_ = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropRef(appsrc_);
    dropRef(pipelineElement_);
    if (caps_) gst_caps_unref(caps_);
    caps_ = nullptr;
  }
  element_.clear();
  ManagedPipeline::releaseAsync(std::move(pipeline_), reason);
}

void MonitorOutput::scheduleRetry() {
  if (retryTimer_ || !running_) return;
  const int delay = kRetryDelaysMs[static_cast<std::size_t>(std::clamp(attempt_, 0, 3))];
  ++attempt_;
  retryTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay),
      [](gpointer data) -> gboolean {
        const MonitorRef& ref = *static_cast<MonitorRef*>(data);
        auto flag = ref.alive.lock();
        if (flag && *flag) ref.monitor->onRetryTimer();
        return G_SOURCE_REMOVE;
      },
      new MonitorRef{this, alive_}, deleteMonitorRef);
}

void MonitorOutput::onRetryTimer() {
  retryTimer_ = 0;
  if (!running_) return;
  ++restarts_;
  std::string error;
  if (!open(error)) fail(error);
}

void MonitorOutput::push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
  // The program pipeline's streaming thread never waits for the main loop:
  // a buffer that meets an open or a close holding the lock is dropped.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !appsrc_ || !pipelineElement_ || !buffer || !caps) return;
  GST_OBJECT_LOCK(pipelineElement_);
  const bool clocked = GST_ELEMENT_CLOCK(pipelineElement_) != nullptr;
  GST_OBJECT_UNLOCK(pipelineElement_);
  if (!clocked) return;
  const GstClockTime base = gst_element_get_base_time(pipelineElement_);
  if (!GST_CLOCK_TIME_IS_VALID(base) || base == 0 || clockTime < base) return;

  guint64 queued = 0;
  g_object_get(appsrc_, "current-level-buffers", &queued, nullptr);
  if (queued >= kMaxQueuedBuffers) return;
  if (!caps_ || !gst_caps_is_equal(caps, caps_)) {
    g_object_set(appsrc_, "caps", caps, nullptr);
    gst_caps_replace(&caps_, caps);
  }
  // Metadata copied, memory shared: re-stamped as the monitor pipeline's
  // running time of the same instant on the shared system clock.
  GstBuffer* copy = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(copy) = clockTime - base;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(appsrc_, "push-buffer", copy, &flow);
  gst_buffer_unref(copy);
}

}  // namespace tolvan

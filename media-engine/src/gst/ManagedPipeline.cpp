/*
 * Runs one GStreamer pipeline from building to its stop and reports its state changes, errors and
 * statistics. start attaches a bus watch and a one-second timer to the main loop; bus messages
 * drive setState and failWith, while pad probes on streaming threads fill the measure points that
 * collectStats reads. The change to NULL happens on a separate thread, either waited for with a
 * bound or finished through main-loop sources. tornDown_ says that this change has begun, and
 * alive_ tells code running after a callback whether the object still exists.
 */
#include "gst/ManagedPipeline.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "core/FreedMemory.h"
#include "core/HandOver.h"
#include "core/Log.h"
#include "gst/ContextShare.h"
#include "gst/ForEachItem.h"
#include "gst/GlStopGuard.h"
#include "gst/LiveStart.h"

namespace tolvan {
namespace {

// The waiting stop and the asynchronous one give up after the same three seconds, which
// stuckMessage also names with a literal 3; the three places change together.
constexpr auto kTeardownBound = std::chrono::seconds(3);
constexpr guint kTeardownDeadlineMs = 3000;
constexpr guint kStatsIntervalMs = 1000;

// Counts the threads of setNullAsync still working towards NULL, including those whose deadline
// has passed. Threads begun by beginSetNull aren't counted.
std::atomic<std::size_t> g_asyncTeardownsInFlight{0};

std::string stuckMessage(const std::string& id) {
  return "pipeline " + id + " did not stop within " + std::to_string(3) +
         " s (a device driver is stuck); restart the media engine to release it";
}

// Halves go away from zero, as std::round does.
double roundTo(double value, double scale) { return std::round(value * scale) / scale; }

// Returns a copy that stays valid after the object is gone; a null object gives an empty string.
std::string objectName(GstObject* object) {
  if (!object) return {};
  gchar* name = gst_object_get_name(object);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

std::string objectPath(GstObject* object) {
  if (!object) return {};
  gchar* path = gst_object_get_path_string(object);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

// Turns an error or warning message into the engine's record. Domains other than the three tested,
// GStreamer's stream errors among them, keep STREAM_ERROR. The parsed GError and debug text belong
// to the caller and are freed at the end.
PipelineError errorFromMessage(GstMessage* message, bool warning) {
  GError* gerror = nullptr;
  gchar* debug = nullptr;
  if (warning) {
    gst_message_parse_warning(message, &gerror, &debug);
  } else {
    gst_message_parse_error(message, &gerror, &debug);
  }
  PipelineError error;
  error.code = "STREAM_ERROR";
  error.recoverable = true;
  if (gerror) {
    if (gerror->domain == GST_RESOURCE_ERROR) {
      error.code = "RESOURCE_ERROR";
    } else if (gerror->domain == GST_CORE_ERROR) {
      error.code = "CORE_ERROR";
    } else if (gerror->domain == GST_LIBRARY_ERROR) {
      error.code = "LIBRARY_ERROR";
    }
  }
  error.message = (gerror && gerror->message) ? gerror->message : "unknown error";
  error.element = objectName(GST_MESSAGE_SRC(message));
  error.path = objectPath(GST_MESSAGE_SRC(message));
  error.debug = debug ? debug : "";
  if (gerror) g_error_free(gerror);
  g_free(debug);
  return error;
}

// Reaches the elements of nested bins too. The bin's own state isn't changed by this, so
// setNullCompletely sets the pipeline to NULL again afterwards.
void setEachElementNull(GstElement* pipeline) {
  forEachItem(gst_bin_iterate_recurse(GST_BIN(pipeline)), [](gpointer element) {
    gst_element_set_state(GST_ELEMENT(element), GST_STATE_NULL);
  });
}

// Runs on a teardown thread. An element that refuses NULL would leave the
// rest of the graph running, so every element is then stopped on its own.
// GL filters stopped ahead of their upstream are kept from answering buffer
// pool queries on a context they no longer have (see GlStopGuard.h).
void setNullCompletely(GstElement* pipeline, const std::string& id) {
  // Taken before the first state change and held until the function returns, so it covers every
  // attempt below.
  const GlStopGuard glGuard(pipeline);
  if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE) return;
  log::warning(Subsystem::ENGINE,
               "[" + id + "] an element refused to stop — stopping each element on its own");
  setEachElementNull(pipeline);
  if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE) return;
  setEachElementNull(pipeline);
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

// Shared by the main-loop sources and the thread of one asynchronous NULL.
struct AsyncTeardown {
  // Set by the thread once the pipeline is at NULL.
  std::atomic<bool> nulled{false};
  // Read and written on the main loop only. Whichever of the deadline and the end comes first sets
  // it, so onFinished runs once.
  bool settled = false;
  // Zero once the deadline has fired or been removed, so that no source is removed twice.
  guint deadlineSourceId = 0;
  std::function<void(bool)> onFinished;
  std::function<void()> onStuck;
};

using TeardownRef = std::shared_ptr<AsyncTeardown>;

// The teardown's record goes between the main loop and its thread through
// GLib's sources, each holding a reference made by the thread that added it:
// handOverTo on that reference before it or the record is read.
AsyncTeardown& received(gpointer data) {
  handOverTo(data);
  return **static_cast<TeardownRef*>(data);
}

// GLib calls this when it drops a source, whether that fired or was removed. The last reference
// also destroys the callbacks and what they hold.
void deleteTeardownRef(gpointer data) {
  // Done again here because a deadline removed in time gets destroyed without its function ever
  // having run.
  received(data);
  delete static_cast<TeardownRef*>(data);
}

// Runs when the bound is over. The completion is answered now even if the thread is still stuck; a
// later onTeardownFinished then finds the record settled and does nothing.
gboolean onTeardownDeadline(gpointer data) {
  AsyncTeardown& teardown = received(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id must no longer be used.
  teardown.deadlineSourceId = 0;
  if (teardown.settled) return G_SOURCE_REMOVE;
  teardown.settled = true;
  // A main loop held up past the bound (a long build, a bounded synchronous
  // stop) reaches the deadline late, maybe after the thread has ended and
  // while its end still waits in the queue: that teardown was not stuck.
  const bool nulled = teardown.nulled.load(std::memory_order_acquire);
  if (!nulled && teardown.onStuck) teardown.onStuck();
  if (teardown.onFinished) teardown.onFinished(nulled);
  return G_SOURCE_REMOVE;
}

gboolean onTeardownFinished(gpointer data) {
  AsyncTeardown& teardown = received(data);
  if (teardown.settled) return G_SOURCE_REMOVE;
  teardown.settled = true;
  // Removing the deadline frees its reference to the record; the reference held by this idle
  // source keeps the record alive meanwhile.
  if (teardown.deadlineSourceId != 0) {
    g_source_remove(teardown.deadlineSourceId);
    teardown.deadlineSourceId = 0;
  }
  if (teardown.onFinished) teardown.onFinished(true);
  return G_SOURCE_REMOVE;
}

// Main-loop sources of the engine live on GLib's default main context, the
// one the engine's main loop runs, whatever thread adds them.
guint attachToMainLoop(GSource* source, GSourceFunc function, TeardownRef teardown) {
  // Idle sources start out at a lower priority, where a busy main loop could keep the end of a
  // teardown waiting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* reference = new TeardownRef(std::move(teardown));
  // Must come before the attach: from then on the main loop may run the source at any moment.
  handOverFrom(reference);
  g_source_set_callback(source, function, reference, deleteTeardownRef);
  const guint id = g_source_attach(source, g_main_context_default());
  // The context keeps its own reference to an attached source, so the id stays usable.
  g_source_unref(source);
  return id;
}

void onQueueOverrun(GstElement*, gpointer counter) {
  (*static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(counter))
      ->fetch_add(1, std::memory_order_relaxed);
}

// Frees the handler's share when the signal connection ends; the count itself lives on while
// queueDrops_ shares it.
void deleteCounter(gpointer counter, GClosure*) {
  delete static_cast<std::shared_ptr<std::atomic<uint64_t>>*>(counter);
}

// The probe has its own share of the point, so a callback on a streaming thread doesn't depend on
// measurePoints_ still holding it.
void deletePointRef(gpointer point) {
  delete static_cast<std::shared_ptr<ManagedPipeline::MeasurePoint>*>(point);
}

// Streaming thread: counts frames and, for points that ask, samples arrival
// latency and timestamp gaps. Allocates nothing; always lets the data pass.
GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  ManagedPipeline::MeasurePoint& point =
      **static_cast<std::shared_ptr<ManagedPipeline::MeasurePoint>*>(data);

  // Events arrive only at points that measure latency, since measureAt adds them to the probe's
  // mask for those alone.
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      // The segment is replaced under the lock that guards the measured sums.
      std::lock_guard<std::mutex> lock(point.lock);
      gst_segment_copy_into(segment, &point.segment);
    }
    return GST_PAD_PROBE_OK;
  }
  // The buffers of a list are counted, but give no latency or gap samples.
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    point.frames.fetch_add(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)),
                           std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }
  // Only the number matters and no other data is published with it, so relaxed ordering is enough.
  point.frames.fetch_add(1, std::memory_order_relaxed);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // Points that merely count frames leave here without taking the lock.
  if (!buffer || (!point.measureLatency && !point.detectGaps)) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;

  std::lock_guard<std::mutex> lock(point.lock);
  if (point.measureLatency && point.segment.format == GST_FORMAT_TIME) {
    // Compare running times: a raw buffer time would drift from the clock
    // after every seek or loop of the source.
    const guint64 runningTime =
        gst_segment_to_running_time(&point.segment, GST_FORMAT_TIME, pts);
    // Null while the pipeline has no clock yet; otherwise a reference that is released below.
    GstClock* clock = gst_element_get_clock(point.pipeline);
    if (clock && GST_CLOCK_TIME_IS_VALID(runningTime)) {
      const GstClockTime now = gst_clock_get_time(clock);
      const GstClockTime base = gst_element_get_base_time(point.pipeline);
      // These are unsigned numbers, so a buffer that is early is left out rather than wrapping to
      // a huge latency. With a base time of 10 s, a clock at 12.05 s and a running time of 2 s,
      // the sample is 50 ms.
      if (now > base && now - base >= runningTime) {
        const double ms = static_cast<double>(now - base - runningTime) / 1000000.0;
        point.latencySumMs += ms;
        if (ms > point.latencyMaxMs) point.latencyMaxMs = ms;
        ++point.latencyCount;
      }
    }
    if (clock) gst_object_unref(clock);
  }
  if (point.detectGaps) {
    // Read from the caps once and then kept. Caps without a positive frame rate leave it unset, so
    // the next buffer tries again.
    if (point.frameDuration == GST_CLOCK_TIME_NONE) {
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gint n = 0, d = 0;
        if (gst_caps_get_size(caps) > 0 &&
            gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d) &&
            n > 0 && d > 0) {
          // 30000/1001 frames a second gives 1000000000 * 1001 / 30000, cut to 33366666 ns.
          point.frameDuration = gst_util_uint64_scale_int(GST_SECOND, d, n);
        }
        gst_caps_unref(caps);
      }
    }
    // A timestamp that repeats or goes back, as after a loop of the source, counts as no gap and
    // simply becomes the new reference point.
    if (point.lastPts != GST_CLOCK_TIME_NONE && point.lastPts < pts &&
        point.frameDuration != GST_CLOCK_TIME_NONE && point.frameDuration > 0) {
      const uint64_t step = pts - point.lastPts;
      // A gap is a step of more than one and a half frames, tested in whole numbers. With 40 ms
      // frames, a step of 60 ms passes (120 < 120 is false), while one of 120 ms counts (120 + 20)
      // / 40 - 1 = 2 missing frames.
      if (3 * point.frameDuration < 2 * step) {
        point.timestampGaps += (step + point.frameDuration / 2) / point.frameDuration - 1;
      }
    }
    point.lastPts = pts;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Releases the pad reference measureAt obtained, once both measurePoints_ and the probe have let
// go of the point.
ManagedPipeline::MeasurePoint::~MeasurePoint() {
  if (pad) gst_object_unref(pad);
}

// Belongs to the bus, which frees it along with the handler. A teardown thread that outlives the
// ManagedPipeline can therefore still post messages through it.
struct ManagedPipeline::SyncHook {
  SyncObserver observer;
};

// ---- construction and building ---------------------------------------------

ManagedPipeline::ManagedPipeline(std::string id_, std::string kind_, Callbacks callbacks_)
    : id(std::move(id_)),
      kind(std::move(kind_)),
      callbacks(std::move(callbacks_)),
      alive_(std::make_shared<bool>(true)),
      lastStats_(Json::object()) {
  pipeline = gst_pipeline_new(id.c_str());
  // Turns the floating reference of a new pipeline into one that the destructor releases.
  gst_object_ref_sink(pipeline);
  // Elements of every pipeline find the same graphics device; the owner may
  // watch messages as they are posted too.
  syncHook_ = new SyncHook;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, onSyncMessage, syncHook_,
                           [](gpointer hook) { delete static_cast<SyncHook*>(hook); });
  gst_object_unref(bus);
  // One clock for every pipeline, so that clock times compare across them.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
}

// alive_ is cleared first, so that completions still queued on the main loop leave this object
// alone. The pipeline goes to NULL before its reference is dropped, unless a change has already
// begun; that one's thread holds its own reference.
ManagedPipeline::~ManagedPipeline() {
  *alive_ = false;
  if (!tornDown_) setNullBounded();
  detachSources();
  for (auto& entry : appsrcDrops_) gst_object_unref(entry.second);
  appsrcDrops_.clear();
  measurePoints_.clear();
  gst_object_unref(pipeline);
  returnFreedMemorySoon();
}

// Stops without announcing anything: no state change is reported and no statistics are taken. Once
// the NULL change has begun, a further call only detaches the sources.
void ManagedPipeline::teardown() {
  if (!tornDown_) setNullBounded();
  detachSources();
}

// Makes an element, lets `configure` set it up and adds it to the pipeline. The pointer returned
// is borrowed from the pipeline; on failure it is null and `error` is filled in.
GstElement* ManagedPipeline::add(const char* factoryName, const char* name, PipelineError& error,
                                 const std::function<void(GstElement*)>& configure) {
  GstElement* element = gst_element_factory_make(factoryName, name);
  if (!element) {
    error = PipelineError{"ELEMENT_MISSING",
                          std::string("GStreamer element '") + (factoryName ? factoryName : "") +
                              "' is not available",
                          name ? name : "",
                          "",
                          "",
                          false};
    return nullptr;
  }
  // Held across the add: a bin that refuses the element (its name is taken)
  // frees it, and the caller must not get a pointer to a freed element.
  gst_object_ref_sink(element);
  if (configure) configure(element);
  // Read back from the element, since GStreamer makes up a name when `name` is null.
  const std::string elementName = objectName(GST_OBJECT(element));
  // Checked first so that GStreamer does not warn; the add still checks.
  GST_OBJECT_LOCK(pipeline);
  // The object lock guards the bin's list of children while it is searched.
  const bool unique =
      gst_object_check_uniqueness(GST_BIN_CHILDREN(GST_BIN(pipeline)), elementName.c_str());
  // Released before gst_bin_add, which takes the same non-recursive lock itself.
  GST_OBJECT_UNLOCK(pipeline);
  if (!unique || !gst_bin_add(GST_BIN(pipeline), element)) {
    gst_object_unref(element);
    error = PipelineError{"LINK_FAILED",
                          "Could not add " + elementName +
                              " to the pipeline: the name is already used",
                          elementName,
                          "",
                          "",
                          false};
    return nullptr;
  }
  // The bin holds its own reference by now, and that one keeps the returned pointer valid while
  // the element stays in the pipeline.
  gst_object_unref(element);
  return element;
}

bool ManagedPipeline::link(GstElement* first, GstElement* second, PipelineError& error,
                           const char* firstPad, const char* secondPad) {
  // A null pad name lets GStreamer pick a fitting pad.
  if (gst_element_link_pads(first, firstPad, second, secondPad)) return true;
  const std::string secondName = objectName(GST_OBJECT(second));
  error = PipelineError{"LINK_FAILED",
                        "Could not link " + objectName(GST_OBJECT(first)) + " to " + secondName,
                        secondName,
                        "",
                        "",
                        false};
  return false;
}

bool ManagedPipeline::linkToPad(GstElement* element, GstPad* pad, PipelineError& error) {
  // Also the result reported when the element has no static "src" pad.
  GstPadLinkReturn result = GST_PAD_LINK_NOFORMAT;
  if (GstPad* src = gst_element_get_static_pad(element, "src")) {
    result = gst_pad_link(src, pad);
    gst_object_unref(src);
  }
  if (result == GST_PAD_LINK_OK) return true;
  const std::string elementName = objectName(GST_OBJECT(element));
  error = PipelineError{"LINK_FAILED",
                        "Could not link " + elementName + " to pad " +
                            objectName(GST_OBJECT(pad)) + " (" + gst_pad_link_get_name(result) +
                            ")",
                        elementName,
                        "",
                        "",
                        false};
  return false;
}

// ---- running -----------------------------------------------------------------

bool ManagedPipeline::start(PipelineError& error, bool paused) {
  // start can be called again, for instance to go from paused to playing: the bus, the watch and
  // the timer are each made only when absent.
  if (!bus_) bus_ = gst_element_get_bus(pipeline);
  const GstStateChangeReturn result =
      paused ? gst_element_set_state(pipeline, GST_STATE_PAUSED) : startPlaying(pipeline);
  // ASYNC and NO_PREROLL count as started as well; the state actually reached is announced later
  // through the bus.
  if (result != GST_STATE_CHANGE_FAILURE) {
    // Messages posted during the state change wait in the bus's queue until the watch is attached,
    // so none is missed.
    if (busWatchId_ == 0) {
      GSource* watch = gst_bus_create_watch(bus_);
      // A bus watch calls a GstBusFunc through the GSourceFunc slot.
      g_source_set_callback(
          watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onBusMessage)), this,
          nullptr);
      // The engine's main loop runs GLib's default main context.
      busWatchId_ = g_source_attach(watch, g_main_context_default());
      g_source_unref(watch);
    }
    // The first frame rate is measured from here.
    lastTick_ = std::chrono::steady_clock::now();
    if (statsTimerId_ == 0) {
      GSource* timer = g_timeout_source_new(kStatsIntervalMs);
      g_source_set_callback(timer, onStatsTick, this, nullptr);
      statsTimerId_ = g_source_attach(timer, g_main_context_default());
      g_source_unref(timer);
    }
    return true;
  }

  // The failing element's own error is more telling than the bare refusal, so it is taken straight
  // from the queue; messages of other types ahead of it are discarded.
  if (GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR)) {
    error = errorFromMessage(message, false);
    gst_message_unref(message);
  } else {
    error = PipelineError{"", "The pipeline refused to start", "", "", "", true};
  }
  // Both cases get this code; the message and element from the bus are kept.
  error.code = "STATE_CHANGE_FAILED";
  // Some elements may have started before one refused, so the whole pipeline is brought back to
  // NULL.
  setNullBounded();
  gst_object_unref(bus_);
  // Cleared so that detachSources doesn't release the reference a second time.
  bus_ = nullptr;
  return false;
}

// `self` may be destroyed by the time the handler returns, so it isn't touched again. The source
// ends by its id in detachSources, not by the value returned here.
gboolean ManagedPipeline::onBusMessage(GstBus*, GstMessage* message, gpointer self) {
  static_cast<ManagedPipeline*>(self)->handleBusMessage(message);
  return G_SOURCE_CONTINUE;
}

void ManagedPipeline::handleBusMessage(GstMessage* message) {
  // A callback or hook may destroy this pipeline; nothing is touched after.
  const std::weak_ptr<bool> guard = alive_;
  // The flag reads false once the destructor has begun, and can't be locked at all once the object
  // is gone.
  auto gone = [&guard] {
    auto alive = guard.lock();
    return !alive || !*alive;
  };
  // The observer sees each message first, including types the switch ignores.
  if (busObserver_) {
    busObserver_(message);
    if (gone()) return;
  }
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      if (eosHandler_) {
        eosHandler_();
      } else {
        stop("end of stream");
      }
      break;
    case GST_MESSAGE_ERROR: {
      PipelineError error = errorFromMessage(message, false);
      // An error is offered to the interceptor first, which may keep the pipeline running, then to
      // the filter, which may turn it into an ordinary stop with a reason. Only what neither takes
      // becomes a failure.
      if (errorInterceptor_ && errorInterceptor_(error)) {
        if (gone()) return;
        log::warning(Subsystem::ENGINE, "[" + id + "] " + error.element + ": " + error.message +
                                            " (handled; pipeline keeps running)");
        return;
      }
      if (gone()) return;
      if (expectedErrorFilter_) {
        std::optional<std::string> reason = expectedErrorFilter_(error);
        if (gone()) return;
        if (reason) {
          stop(*reason);
          return;
        }
      }
      failWith(error);
      break;
    }
    case GST_MESSAGE_WARNING: {
      const PipelineError warning = errorFromMessage(message, true);
      log::warning(Subsystem::ENGINE, "[" + id + "] " + warning.element + ": " + warning.message);
      if (callbacks.onWarning) callbacks.onWarning(warning.element, warning.message);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      // Each element posts its own state changes; only the pipeline's count here.
      if (GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline)) break;
      // A message queued before the stop must not turn a stopping or failed pipeline back into a
      // playing one.
      if (state == PipelineState::STOPPING || state == PipelineState::STOPPED ||
          state == PipelineState::ERROR) {
        break;
      }
      GstState newState = GST_STATE_VOID_PENDING;
      gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
      if (newState == GST_STATE_PLAYING) {
        setState(PipelineState::PLAYING, "");
      } else if (newState == GST_STATE_PAUSED) {
        setState(PipelineState::PAUSED, "");
      } else if (newState == GST_STATE_READY) {
        setState(PipelineState::READY, "");
      }
      break;
    }
    case GST_MESSAGE_ELEMENT:
      if (elementMessageHandler_) elementMessageHandler_(message);
      break;
    case GST_MESSAGE_QOS:
      handleQos(message);
      break;
    default:
      break;
  }
}

// Ends the pipeline after an error without blocking the main loop: the NULL change runs on its own
// thread, and the owner hears of the error without waiting for it.
void ManagedPipeline::failWith(const PipelineError& error) {
  log::error(Subsystem::ENGINE, "[" + id + "] " + error.code + " from " + error.element + ": " +
                                    error.message +
                                    (error.debug.empty() ? "" : " (" + error.debug + ")"));
  // Detached first, so that no further bus message or timer tick reaches a failed pipeline.
  detachSources();
  // Taken before the NULL change begins, while pads still have their caps and a playing pipeline
  // can still answer the latency query.
  lastStats_ = collectStats();
  if (!tornDown_) setNullAsync({});
  const PipelineState previous = state;
  // Set directly rather than through setState, so that onError can follow onStateChanged without
  // using the object in between.
  state = PipelineState::ERROR;
  // Copied first: the owner may destroy this pipeline from onStateChanged,
  // and the error must still reach it.
  auto onError = callbacks.onError;
  if (callbacks.onStateChanged) callbacks.onStateChanged(PipelineState::ERROR, previous, error.message);
  if (onError) onError(error);
}

void ManagedPipeline::setState(PipelineState newState, const std::string& reason) {
  // Repeated reports of one state are announced once.
  if (newState == state) return;
  const PipelineState old = state;
  state = newState;
  // Only the first PLAYING is stamped, so playingMs runs on through later pauses.
  if (newState == PipelineState::PLAYING && !hasPlayed_) {
    hasPlayed_ = true;
    firstPlaying_ = std::chrono::steady_clock::now();
  }
  log::info(Subsystem::ENGINE, "[" + id + "] " + toString(old) + " -> " + toString(newState) +
                                   (reason.empty() ? "" : " (" + reason + ")"));
  // The callback may destroy this object, so it comes last; callers that go on afterwards check
  // alive_.
  if (callbacks.onStateChanged) callbacks.onStateChanged(newState, old, reason);
}

void ManagedPipeline::stop(const std::string& reason) { stopAll({this}, reason); }

// Starts the NULL change of every pipeline that needs one before waiting for any. Three stuck
// pipelines thus hold the caller for about 3 s together, not 9 s.
void ManagedPipeline::stopAll(const std::vector<ManagedPipeline*>& pipelines,
                              const std::string& reason) {
  struct Stopping {
    ManagedPipeline* pipeline;
    std::weak_ptr<bool> guard;
    std::shared_future<void> nulled;  // invalid when already torn down
    // False for pipelines already STOPPED or in ERROR: they are still brought to NULL and
    // detached, but report no further state.
    bool announced;
  };
  auto gone = [](const std::weak_ptr<bool>& guard) {
    auto alive = guard.lock();
    return !alive || !*alive;
  };
  std::vector<Stopping> stopping;
  stopping.reserve(pipelines.size());
  for (ManagedPipeline* p : pipelines) {
    const std::weak_ptr<bool> guard = p->alive_;
    const bool announce = p->state != PipelineState::STOPPED && p->state != PipelineState::ERROR;
    if (announce) {
      p->setState(PipelineState::STOPPING, reason);
      // The STOPPING callback may have destroyed the pipeline; the entry is then never made.
      if (gone(guard)) continue;
    }
    // A pipeline whose NULL change began earlier gets an invalid future and isn't waited for.
    stopping.push_back({p, guard, p->tornDown_ ? std::shared_future<void>() : p->beginSetNull(),
                        announce});
  }
  // Every NULL change runs by now; one bound covers them all.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownBound;
  for (Stopping& entry : stopping) {
    // A callback for an earlier entry may have destroyed this one.
    if (gone(entry.guard)) continue;
    ManagedPipeline& p = *entry.pipeline;
    // Running out of time doesn't end the stop: after the restart request the pipeline is still
    // detached and announced as STOPPED.
    if (entry.nulled.valid() && !p.awaitSetNull(entry.nulled, deadline)) {
      if (gone(entry.guard)) continue;  // onRestartRequired may have destroyed it
    }
    p.detachSources();
    if (!entry.announced) continue;
    // The probes are off by now, so this is the final count. The state is STOPPING, so no latency
    // is queried.
    p.lastStats_ = p.collectStats();
    p.setState(PipelineState::STOPPED, reason);
  }
}

void ManagedPipeline::setExpectedErrorFilter(ExpectedErrorFilter filter) {
  expectedErrorFilter_ = std::move(filter);
}
void ManagedPipeline::setErrorInterceptor(ErrorInterceptor interceptor) {
  errorInterceptor_ = std::move(interceptor);
}
void ManagedPipeline::setElementMessageHandler(ElementMessageHandler handler) {
  elementMessageHandler_ = std::move(handler);
}
void ManagedPipeline::setEosHandler(EosHandler handler) { eosHandler_ = std::move(handler); }
void ManagedPipeline::setBusObserver(BusObserver observer) { busObserver_ = std::move(observer); }

void ManagedPipeline::setSyncObserver(SyncObserver observer) {
  syncHook_->observer = std::move(observer);
}

// Runs on the thread that posts the message, which may be a streaming thread, before the message
// is queued.
GstBusSyncReply ManagedPipeline::onSyncMessage(GstBus*, GstMessage* message, gpointer hook) {
  context_share::onMessage(message);
  if (const SyncObserver& observer = static_cast<SyncHook*>(hook)->observer) observer(message);
  // Passing it on keeps the message in the queue for handleBusMessage on the main loop.
  return GST_BUS_PASS;
}
void ManagedPipeline::setStatsExtender(StatsExtender extender) {
  statsExtender_ = std::move(extender);
}

// ---- measuring -----------------------------------------------------------------

void ManagedPipeline::measureAt(GstElement* element, const std::string& name, bool measureLatency,
                                bool detectGaps) {
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  // An element without a static "sink" pad is left unmeasured.
  if (!pad) return;
  auto point = std::make_shared<MeasurePoint>();
  point->name = name;
  point->elementName = objectName(GST_OBJECT(element));
  point->pipeline = pipeline;
  point->pad = pad;
  point->measureLatency = measureLatency;
  point->detectGaps = detectGaps;
  // Until a segment event arrives, this fresh segment makes a buffer's running time equal to its
  // timestamp.
  gst_segment_init(&point->segment, GST_FORMAT_TIME);
  GstPadProbeType mask =
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
  if (measureLatency) {
    mask = static_cast<GstPadProbeType>(mask | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  }
  // The probe gets its own shared pointer on the heap, freed through deletePointRef.
  point->probeId = gst_pad_add_probe(pad, mask, onBuffer,
                                     new std::shared_ptr<MeasurePoint>(point), deletePointRef);
  measurePoints_.push_back(std::move(point));
}

void ManagedPipeline::countQueueDrops(GstElement* queue, const std::string& name) {
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  // The queue pointer is borrowed and serves only to find the entry again.
  queueDrops_.push_back(QueueCount{name, queue, counter});
  g_signal_connect_data(queue, "overrun", G_CALLBACK(onQueueOverrun),
                        new std::shared_ptr<std::atomic<uint64_t>>(counter), deleteCounter,
                        static_cast<GConnectFlags>(0));
}

// Moves the count to the kept totals, so that the number reported under this name doesn't fall
// when the queue goes. The signal handler stays connected and writes to its own share of the
// counter.
void ManagedPipeline::uncountQueueDrops(GstElement* queue) {
  const auto it = std::find_if(queueDrops_.begin(), queueDrops_.end(),
                               [queue](const QueueCount& entry) { return entry.queue == queue; });
  if (it == queueDrops_.end()) return;
  keepUncounted(it->name, it->counter->load());
  queueDrops_.erase(it);
}

void ManagedPipeline::countAppsrcDrops(GstElement* element, const std::string& name) {
  // An element without a "dropped" property can't be asked, so it isn't listed; g_object_get would
  // warn at each reading.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(element), "dropped")) return;
  // The reference keeps the element readable for statistics until it is uncounted or this object
  // is destroyed.
  appsrcDrops_.emplace_back(name, GST_ELEMENT(gst_object_ref(element)));
}

void ManagedPipeline::uncountAppsrcDrops(GstElement* element) {
  const auto it = std::find_if(appsrcDrops_.begin(), appsrcDrops_.end(),
                               [element](const auto& entry) { return entry.second == element; });
  if (it == appsrcDrops_.end()) return;
  // The last total is read before the reference is given up.
  guint64 dropped = 0;
  g_object_get(element, "dropped", &dropped, nullptr);
  keepUncounted(it->first, dropped);
  gst_object_unref(element);
  appsrcDrops_.erase(it);
}

// Adds up by name: an input removed with 5 drops and, after coming back under the same name, with
// 7 more leaves 12.
void ManagedPipeline::keepUncounted(const std::string& name, uint64_t dropped) {
  const auto kept = std::find_if(uncountedDrops_.begin(), uncountedDrops_.end(),
                                 [&name](const auto& entry) { return entry.first == name; });
  if (kept == uncountedDrops_.end()) {
    uncountedDrops_.emplace_back(name, dropped);
  } else {
    kept->second += dropped;
  }
}

// GStreamer reports drops as a running total, not as an increase. The highest value seen is kept:
// reports of 5 and then 8 make 8, and a lower one after a flush changes nothing.
void ManagedPipeline::handleQos(GstMessage* message) {
  GstFormat format = GST_FORMAT_UNDEFINED;
  guint64 processed = 0, dropped = 0;
  gst_message_parse_qos_stats(message, &format, &processed, &dropped);
  // Totals in other units, such as audio samples, can't be compared with frames.
  if (format != GST_FORMAT_BUFFERS) return;
  const std::string source = objectName(GST_MESSAGE_SRC(message));
  for (auto& point : measurePoints_) {
    if (point->elementName == source && dropped > point->droppedFrames) {
      point->droppedFrames = dropped;
    }
  }
  if (dropped == 0) return;
  for (auto& entry : qosDrops_) {
    if (entry.first == source) {
      if (dropped > entry.second) entry.second = dropped;
      return;
    }
  }
  qosDrops_.emplace_back(source, dropped);
}

// Gives the statistics as last collected; nothing is measured here.
Json ManagedPipeline::describe() const {
  return Json{{"id", id}, {"kind", kind}, {"state", toString(state)}, {"stats", lastStats_}};
}

gboolean ManagedPipeline::onStatsTick(gpointer self) {
  auto* managed = static_cast<ManagedPipeline*>(self);
  managed->lastStats_ = managed->collectStats();
  // The callback may destroy the object, so nothing of it is used afterwards.
  if (managed->callbacks.onStats) managed->callbacks.onStats(managed->lastStats_);
  return G_SOURCE_CONTINUE;
}

// Each call ends one measuring interval and begins the next, whether the timer or a stop made it:
// frame rates and arrival latency cover the time since the previous call, while frame and drop
// counts are totals.
Json ManagedPipeline::collectStats() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - lastTick_).count();
  lastTick_ = now;

  Json record = Json::object();
  record["pipelineId"] = id;
  record["fps"] = 0.0;
  record["frames"] = 0;
  record["droppedFrames"] = 0;
  record["playingMs"] =
      hasPlayed_
          ? std::chrono::duration_cast<std::chrono::milliseconds>(now - firstPlaying_).count()
          : 0;
  record["width"] = nullptr;
  record["height"] = nullptr;
  record["format"] = nullptr;
  record["memory"] = nullptr;

  Json points = Json::object();
  for (auto& point : measurePoints_) points[point->name] = pointStats(*point, seconds);
  // The point added first stands for the whole pipeline at the top level.
  if (!measurePoints_.empty()) {
    const Json& first = points[measurePoints_.front()->name];
    for (const char* key : {"fps", "frames", "droppedFrames", "width", "height", "format",
                            "memory"}) {
      record[key] = first[key];
    }
  }
  // Moved only now, because `first` above refers into `points`.
  if (measurePoints_.size() >= 2) record["points"] = std::move(points);

  if (!queueDrops_.empty() || !appsrcDrops_.empty() || !uncountedDrops_.empty()) {
    Json drops = Json::object();
    // One name may occur among queues, appsrcs and kept totals; counts of 3, 4 and 5 are reported
    // as 12.
    auto addTo = [&drops](const std::string& name, uint64_t count) {
      const uint64_t before = drops.contains(name) ? drops[name].get<uint64_t>() : 0;
      drops[name] = before + count;
    };
    for (const auto& entry : queueDrops_) addTo(entry.name, entry.counter->load());
    for (const auto& entry : appsrcDrops_) {
      guint64 dropped = 0;
      g_object_get(entry.second, "dropped", &dropped, nullptr);
      addTo(entry.first, dropped);
    }
    for (const auto& entry : uncountedDrops_) addTo(entry.first, entry.second);
    record["drops"] = std::move(drops);
  }
  // An element taken out of the pipeline (an input's branch) reports no
  // more: its entry goes, or a show that adds and removes inputs would pile
  // up the names of elements long gone.
  std::erase_if(qosDrops_, [this](const auto& entry) {
    // The lookup returns a reference, which is released at once; only whether the element exists
    // matters.
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), entry.first.c_str());
    if (element) gst_object_unref(element);
    return element == nullptr;
  });
  if (!qosDrops_.empty()) {
    Json qos = Json::object();
    for (const auto& entry : qosDrops_) qos[entry.first] = entry.second;
    record["qos"] = std::move(qos);
  }
  // Outside PLAYING the field is left out.
  if (state == PipelineState::PLAYING) {
    GstQuery* query = gst_query_new_latency();
    if (gst_element_query(pipeline, query)) {
      gboolean live = FALSE;
      GstClockTime minimum = GST_CLOCK_TIME_NONE;
      gst_query_parse_latency(query, &live, &minimum, nullptr);
      // Only a live pipeline has a latency worth reporting; others leave the field out as well.
      if (live && GST_CLOCK_TIME_IS_VALID(minimum)) {
        // One decimal is kept: 33366667 ns becomes 33.4 ms.
        record["pipelineLatencyMs"] = roundTo(static_cast<double>(minimum) / 1000000.0, 10.0);
      }
    }
    gst_query_unref(query);
  }
  // Called last, so the extender sees the finished record and can add to it or replace its values.
  if (statsExtender_) statsExtender_(record, seconds);
  return record;
}

Json ManagedPipeline::pointStats(MeasurePoint& point, double seconds) {
  // Read once, so that the rate, the total and the next interval's start all use the same number
  // even while frames keep arriving.
  const uint64_t frames = point.frames.load();
  Json record = Json::object();
  // 30 new frames in 1.001 s give 29.97; an interval of zero length gives 0 rather than a division
  // by zero.
  record["fps"] =
      seconds > 0.0
          ? roundTo(static_cast<double>(frames - point.framesAtLastTick) / seconds, 100.0)
          : 0.0;
  point.framesAtLastTick = frames;
  record["frames"] = frames;
  record["droppedFrames"] = point.droppedFrames;
  record["width"] = nullptr;
  record["height"] = nullptr;
  record["format"] = nullptr;
  record["framerate"] = nullptr;
  record["memory"] = nullptr;
  // There are no caps before negotiation, and the fields then stay null.
  if (GstCaps* caps = gst_pad_get_current_caps(point.pad)) {
    if (gst_caps_get_size(caps) > 0) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gint value = 0;
      if (gst_structure_get_int(structure, "width", &value)) record["width"] = value;
      if (gst_structure_get_int(structure, "height", &value)) record["height"] = value;
      const gchar* format = gst_structure_get_string(structure, "format");
      // Caps without a "format" field, such as those of encoded video, report their media type
      // instead, for instance "video/x-h264".
      record["format"] = format ? format : gst_structure_get_name(structure);
      gint n = 0, d = 0;
      if (gst_structure_get_fraction(structure, "framerate", &n, &d) && d > 0) {
        // Three decimals are kept: 24000/1001 becomes 23.976.
        record["framerate"] = roundTo(static_cast<double>(n) / d, 1000.0);
      }
      GstCapsFeatures* features = gst_caps_get_features(caps, 0);
      if (features && gst_caps_features_get_size(features) > 0) {
        record["memory"] = gst_caps_features_get_nth(features, 0);
      } else {
        record["memory"] = "memory:SystemMemory";
      }
    }
    gst_caps_unref(caps);
  }
  // Streaming threads add to these values, so reading and resetting happen under one hold of the
  // lock; no sample is lost or counted twice.
  std::lock_guard<std::mutex> lock(point.lock);
  if (point.measureLatency) {
    if (point.latencyCount > 0) {
      record["arrivalLatencyMs"] = {
          {"avg", roundTo(point.latencySumMs / static_cast<double>(point.latencyCount), 10.0)},
          {"max", roundTo(point.latencyMaxMs, 10.0)}};
    } else {
      record["arrivalLatencyMs"] = nullptr;
    }
    point.latencySumMs = 0.0;
    point.latencyMaxMs = 0.0;
    point.latencyCount = 0;
  }
  if (point.detectGaps) record["timestampGaps"] = point.timestampGaps;
  return record;
}

// ---- teardown -------------------------------------------------------------------

bool ManagedPipeline::setNullBounded() {
  return awaitSetNull(beginSetNull(), std::chrono::steady_clock::now() + kTeardownBound);
}

// Starts the NULL change on a detached thread, because a stuck driver may never let it return. The
// thread uses its own pipeline reference, a copy of the id and a shared promise, never `this`, so
// the object can be destroyed meanwhile.
std::shared_future<void> ManagedPipeline::beginSetNull() {
  // Set before the thread starts, so that the destructor and other stops don't begin a second
  // change.
  tornDown_ = true;
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = finished->get_future().share();
  GstElement* ref = GST_ELEMENT(gst_object_ref(pipeline));
  std::thread([ref, id = id, finished] {
    setNullCompletely(ref, id);
    // Released before the promise is kept, so that a waiter who succeeds knows this thread holds
    // the pipeline no more.
    gst_object_unref(ref);
    finished->set_value();
  }).detach();
  return future;
}

bool ManagedPipeline::awaitSetNull(const std::shared_future<void>& nulled,
                                   std::chrono::steady_clock::time_point deadline) {
  // A change that is already over counts as done even when the deadline has passed, which matters
  // to the later entries of stopAll.
  if (nulled.wait_until(deadline) == std::future_status::ready) return true;
  const std::string message = stuckMessage(id);
  log::error(Subsystem::ENGINE, "[" + id + "] " + message);
  // The callback may destroy this object; nothing of it is used after the call.
  if (callbacks.onRestartRequired) callbacks.onRestartRequired(message);
  return false;
}

void ManagedPipeline::setNullAsync(std::function<void(bool ok)> completion) {
  tornDown_ = true;
  teardownInFlight_ = true;
  auto teardown = std::make_shared<AsyncTeardown>();
  teardown->onFinished = [this, guard = std::weak_ptr<bool>(alive_),
                          completion = std::move(completion)](bool ok) {
    // The waiters move to a local list, so that they can run even if the completion destroys the
    // object.
    std::vector<std::function<void(bool)>> waiters;
    auto alive = guard.lock();
    if (alive && *alive) {
      teardownInFlight_ = false;
      waiters.swap(stopWaiters_);
    }
    alive.reset();
    // Runs whether or not the object still exists, as do the waiters after it; only the members
    // above need the check.
    if (completion) completion(ok);
    for (auto& waiter : waiters) waiter(ok);
  };
  // Works on copies alone, so the restart request goes out even when the pipeline's owner has
  // destroyed it meanwhile.
  teardown->onStuck = [message = stuckMessage(id), id = id,
                       onRestartRequired = callbacks.onRestartRequired] {
    log::error(Subsystem::ENGINE, "[" + id + "] " + message);
    if (onRestartRequired) onRestartRequired(message);
  };
  // The deadline exists before the thread does, so onTeardownFinished finds its id already stored.
  teardown->deadlineSourceId =
      attachToMainLoop(g_timeout_source_new(kTeardownDeadlineMs), onTeardownDeadline, teardown);

  // Raised before the thread starts, so the count never misses a teardown that is about to begin.
  g_asyncTeardownsInFlight.fetch_add(1);
  GstElement* ref = GST_ELEMENT(gst_object_ref(pipeline));
  std::thread([ref, id = id, teardown]() mutable {
    setNullCompletely(ref, id);
    gst_object_unref(ref);
    // The release pairs with the acquire in onTeardownDeadline and comes after the thread's
    // pipeline reference is gone.
    teardown->nulled.store(true, std::memory_order_release);
    // Lowered before the end is posted, so completions no longer find this teardown in the count.
    g_asyncTeardownsInFlight.fetch_sub(1);
    // The thread hands its reference to the idle source rather than keeping
    // a copy: were it released here after the main loop had already run the
    // source, the completions (and the pipeline a release holds) would be
    // destroyed on this thread.
    attachToMainLoop(g_idle_source_new(), onTeardownFinished, std::move(teardown));
  }).detach();
}

// Stops without blocking. A call during an asynchronous teardown joins it, one after a finished
// teardown is answered at once within the call, and otherwise a new teardown begins.
void ManagedPipeline::stopAsync(const std::string& reason, std::function<void(bool ok)> done) {
  if (tornDown_ && teardownInFlight_) {
    if (done) stopWaiters_.push_back(std::move(done));
    return;
  }
  if (tornDown_) {
    if (done) done(true);
    return;
  }
  // A pipeline that has failed or stopped keeps that state and is only brought to NULL.
  if (state != PipelineState::STOPPED && state != PipelineState::ERROR) {
    setState(PipelineState::STOPPING, reason);
  }
  detachSources();
  lastStats_ = collectStats();
  setNullAsync([this, guard = std::weak_ptr<bool>(alive_), reason,
                done = std::move(done)](bool ok) {
    {
      auto alive = guard.lock();
      // Only a state still at STOPPING moves on, and it does so even when the deadline passed and
      // `ok` is false.
      if (alive && *alive && state == PipelineState::STOPPING) {
        setState(PipelineState::STOPPED, reason);
      }
    }
    if (done) done(ok);
  });
}

void ManagedPipeline::releaseAsync(std::unique_ptr<ManagedPipeline> pipeline,
                                   const std::string& reason) {
  if (!pipeline) return;
  // std::function needs a callable that can be copied, which one holding a unique_ptr isn't; the
  // shared holder gets round that.
  auto holder = std::make_shared<std::unique_ptr<ManagedPipeline>>(std::move(pipeline));
  ManagedPipeline& managed = **holder;
  // The completion does nothing but own the pipeline, which is destroyed when the completion is.
  // If a teardown is already in flight, the holder waits in the pipeline's own stopWaiters_ until
  // onFinished swaps that list out.
  managed.stopAsync(reason, [holder](bool) {});
}

// Can be repeated: each id or pointer is cleared once it is released. It must run before the
// object goes, since the timer and the watch carry a bare `this`.
void ManagedPipeline::detachSources() {
  if (statsTimerId_ != 0) {
    g_source_remove(statsTimerId_);
    statsTimerId_ = 0;
  }
  if (busWatchId_ != 0) {
    g_source_remove(busWatchId_);
    busWatchId_ = 0;
  }
  if (bus_) {
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  // The points themselves stay in the list, so a later collectStats still reports their totals.
  for (auto& point : measurePoints_) {
    if (point->probeId != 0) {
      gst_pad_remove_probe(point->pad, point->probeId);
      point->probeId = 0;
    }
  }
}

std::size_t ManagedPipeline::asyncTeardownsInFlight() { return g_asyncTeardownsInFlight.load(); }

}  // namespace tolvan

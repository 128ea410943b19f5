#include "output/AudioFeed.h"

#include <utility>

#include "core/MainLoop.h"
#include "output/AppConnection.h"

namespace tolvan {
namespace {

constexpr const char* kSendFailed = "Couldn't send sound to the app: ";
constexpr const char* kAppStopped = "The app stopped taking sound: ";
constexpr guint64 kQueueTimeNs = 500'000'000;
constexpr guint kSinkBuffers = 8;

}  // namespace

AudioFeed::Shared::~Shared() {
  if (appsrc) gst_object_unref(appsrc);
  if (lastCaps) gst_caps_unref(lastCaps);
  if (connection) g_object_unref(connection);
}

AudioFeed::AudioFeed(std::string feedId, AudioFeedSpec spec, std::shared_ptr<MediaTap> programTap,
                     CallbacksFactory callbacksFor, StoppedCallback onStopped)
    : feedId_(std::move(feedId)),
      spec_(std::move(spec)),
      programTap_(std::move(programTap)),
      callbacksFor_(std::move(callbacksFor)),
      onStopped_(std::move(onStopped)) {
  // Called on the feed pipeline's streaming thread, possibly after this
  // feed is gone: it holds the alive flag, never the feed's members.
  shared_->reportFailure = [this, alive = std::weak_ptr<bool>(alive_)](const std::string& reason) {
    postStopped(this, alive, reason);
  };
}

void AudioFeed::postStopped(AudioFeed* feed, std::weak_ptr<bool> alive, std::string reason) {
  postToMainLoop([feed, alive = std::move(alive), reason = std::move(reason)] {
    const auto held = alive.lock();
    if (held && *held && feed->onStopped_) feed->onStopped_(reason);
  });
}

AudioFeed::~AudioFeed() {
  *alive_ = false;
  stop(false);
}

bool AudioFeed::start(std::string& error) {
  if (!programTap_) {
    error = "No program mix to send";
    return false;
  }
  if (!connect(error)) return false;

  pipeline_ = std::make_unique<ManagedPipeline>(kPipelinePrefix + feedId_, kPipelineKind,
                                                ManagedPipeline::Callbacks{});
  pipeline_->setState(PipelineState::INITIALIZING, "");
  PipelineError failure;
  if (!build(failure) || !pipeline_->start(failure)) {
    error = failure.message;
    stop(false);
    return false;
  }

  // Installed only now: a refused start is answered to the request alone.
  ManagedPipeline::Callbacks callbacks = callbacksFor_ ? callbacksFor_(pipeline_->id)
                                                       : ManagedPipeline::Callbacks{};
  callbacks.onError = [report = std::move(callbacks.onError), this,
                       alive = std::weak_ptr<bool>(alive_)](const PipelineError& failed) {
    if (report) report(failed);
    // Posted: the owner removes this feed, never from inside its pipeline's
    // own callback.
    postStopped(this, alive, failed.message);
  };
  pipeline_->callbacks = std::move(callbacks);

  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->running = true;
  }
  subscription_ = programTap_->subscribe(
      [this](GstBuffer* buffer, GstCaps* caps, uint64_t) { push(buffer, caps); }, false);
  return true;
}

bool AudioFeed::connect(std::string& error) {
  std::string reason;
  GSocketConnection* connection = connectToApp(spec_.port, spec_.token, reason);
  if (!connection) {
    error = kSendFailed + reason;
    return false;
  }
  // A fifth of a second of the feed's sound in flight at most, beside the
  // 500 ms the queue keeps: the 5 s write time-out then finds an app that
  // stopped reading about 5 s after it stopped.
  limitSendBuffer(connection, spec_.rate * spec_.channels * 2 / 5);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->connection = connection;
  return true;
}

bool AudioFeed::build(PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* src = p.add("appsrc", "src", error);
  if (!src) return false;
  g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block",
               FALSE, "max-bytes", static_cast<guint64>(0), nullptr);
  GstElement* queue = p.add("queue", "queue", error);
  if (!queue) return false;
  // A slow app costs the oldest sound, never the feed's pace.
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", kQueueTimeNs,
               nullptr);
  p.countQueueDrops(queue, "queue");
  GstElement* convert = p.add("audioconvert", "convert", error);
  if (!convert) return false;
  GstElement* resample = p.add("audioresample", "resample", error);
  if (!resample) return false;
  GstElement* format = p.add("capsfilter", "format", error);
  if (!format) return false;
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                      G_TYPE_INT, spec_.rate, "channels", G_TYPE_INT,
                                      spec_.channels, "layout", G_TYPE_STRING, "interleaved",
                                      nullptr);
  g_object_set(format, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstElement* sink = p.add("appsink", "pcm", error);
  if (!sink) return false;
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers",
               kSinkBuffers, "drop", TRUE, "enable-last-sample", FALSE, nullptr);
  g_signal_connect_data(sink, "new-sample", G_CALLBACK(onSample),
                        new std::shared_ptr<Shared>(shared_), releaseShared,
                        static_cast<GConnectFlags>(0));

  if (!p.link(src, queue, error) || !p.link(queue, convert, error) ||
      !p.link(convert, resample, error) || !p.link(resample, format, error) ||
      !p.link(format, sink, error)) {
    return false;
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->appsrc = GST_ELEMENT(gst_object_ref(src));
  return true;
}

void AudioFeed::push(GstBuffer* buffer, GstCaps* caps) {
  Shared& shared = *shared_;
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.running || !shared.appsrc) return;
  if (!shared.lastCaps || !gst_caps_is_equal(caps, shared.lastCaps)) {
    g_object_set(shared.appsrc, "caps", caps, nullptr);
    gst_caps_replace(&shared.lastCaps, caps);
  }
  // Metadata copied, memory shared; the appsrc stamps it with the feed
  // pipeline's running time on arrival.
  GstBuffer* copy = gst_buffer_copy(buffer);
  GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GstFlowReturn flow = GST_FLOW_OK;
  g_signal_emit_by_name(shared.appsrc, "push-buffer", copy, &flow);
  gst_buffer_unref(copy);
}

GstFlowReturn AudioFeed::onSample(GstElement* appsink, gpointer data) {
  Shared& shared = **static_cast<std::shared_ptr<Shared>*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_EOS;
  // After the first failed write the sound is dropped unwritten: an error
  // flow would make the pipeline post an error of its own, a second report
  // of the one failure.
  if (shared.broken.load(std::memory_order_relaxed)) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  GSocketConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.connection) connection = G_SOCKET_CONNECTION(g_object_ref(shared.connection));
  }
  if (!connection) {
    gst_sample_unref(sample);
    return GST_FLOW_NOT_LINKED;
  }

  gsize size = 0;
  std::string reason;
  switch (writeSample(connection, sample, size, reason)) {
    case SampleWrite::Written:
      shared.bytes.fetch_add(size, std::memory_order_relaxed);
      return GST_FLOW_OK;
    case SampleWrite::Skipped:
      return GST_FLOW_OK;
    case SampleWrite::Failed:
      break;
  }
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    stopped = !shared.running;
  }
  // A write cut short by the feed's own stop is no failure of the app.
  if (!shared.broken.exchange(true) && !stopped && shared.reportFailure) {
    shared.reportFailure(kAppStopped + reason);
  }
  return GST_FLOW_OK;
}

void AudioFeed::releaseShared(gpointer shared, GClosure*) {
  delete static_cast<std::shared_ptr<Shared>*>(shared);
}

void AudioFeed::stop(bool wait) {
  if (subscription_ != 0) {
    // No push runs once this returns.
    programTap_->unsubscribe(subscription_);
    subscription_ = 0;
  }
  GSocketConnection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->running = false;
    connection = std::exchange(shared_->connection, nullptr);
  }
  // Also wakes a write waiting on the app, so the pipeline can stop.
  closeAppConnection(connection);
  if (wait && pipeline_) pipeline_->stop(kStopReason);
  ManagedPipeline::releaseAsync(std::move(pipeline_), kStopReason);
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->appsrc) gst_object_unref(std::exchange(shared_->appsrc, nullptr));
  if (shared_->lastCaps) gst_caps_unref(std::exchange(shared_->lastCaps, nullptr));
}

Json AudioFeed::describe() const {
  return {{"feedId", feedId_},
          {"rate", spec_.rate},
          {"channels", spec_.channels},
          {"bytes", shared_->bytes.load(std::memory_order_relaxed)},
          {"broken", shared_->broken.load(std::memory_order_relaxed)}};
}

}  // namespace tolvan

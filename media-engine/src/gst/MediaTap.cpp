/*
 * Carries buffers from a producing pipeline to subscribers elsewhere. addTapBranch builds a queue
 * and an appsink whose handler pulls samples and pushes them into the tap; a producer that already
 * knows the clock time pushes buffer and caps directly. One mutex guards the consumers, the
 * low-rate ids, the kept buffer and the counter. It stays locked while push runs the consumers, so
 * unsubscribe has to wait for a push in progress.
 */
#include "gst/MediaTap.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "gst/ManagedPipeline.h"

namespace tolvan {
namespace {

constexpr long long kMaxTapDelayMs = 5000;

// What a tap branch's appsink handler holds; freed when it is disconnected.
struct TapBranch {
  // Shared ownership keeps the tap alive for as long as the handler is connected, even if its
  // other owners let go first.
  std::shared_ptr<MediaTap> tap;
  int delayMs = 0;
};

void deleteTapBranch(gpointer data, GClosure*) { delete static_cast<TapBranch*>(data); }

// Streaming thread of the appsink. Never reports a flow error upstream: a
// consumer's trouble must not stop the producer.
GstFlowReturn onNewSample(GstElement* appsink, gpointer data) {
  const TapBranch& branch = *static_cast<TapBranch*>(data);
  GstSample* sample = nullptr;
  // The signal hands over a reference, which the unref below gives back. Null means there is
  // nothing to pull, as at end of stream.
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_OK;
  if (branch.delayMs > 0) {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps && gst_caps_get_size(caps) > 0 &&
        g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "video/")) {
      // Sleeps on the thread that drains the branch's queue, so the backlog builds up and leaks
      // there instead of holding the producer.
      std::this_thread::sleep_for(std::chrono::milliseconds(branch.delayMs));
    }
  }
  branch.tap->push(sample, appsink);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

MediaTap::~MediaTap() {
  if (lastBuffer_) gst_buffer_unref(lastBuffer_);
  if (lastCaps_) gst_caps_unref(lastCaps_);
}

void MediaTap::keepLast(bool keep) {
  std::lock_guard<std::mutex> guard(lock_);
  keepLast_ = keep;
  if (keep) return;
  if (lastBuffer_) gst_buffer_unref(lastBuffer_);
  if (lastCaps_) gst_caps_unref(lastCaps_);
  lastBuffer_ = nullptr;
  lastCaps_ = nullptr;
  lastTime_ = GST_CLOCK_TIME_NONE;
}

int MediaTap::subscribe(Consumer consumer, bool lowRate) {
  std::function<void()> onFullRate;
  int id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextId_++;
    // Replayed under the lock and before the consumer joins the map, so no push can reach it ahead
    // of the kept buffer.
    if (lastBuffer_ && lastCaps_ && consumer) consumer(lastBuffer_, lastCaps_, lastTime_);
    consumers_[id] = std::move(consumer);
    if (lowRate) {
      lowRate_.insert(id);
    } else {
      // Copied under the lock but called after it is released, so the callback may query this tap
      // without a deadlock.
      onFullRate = onFullRateConsumer_;
    }
  }
  if (onFullRate) onFullRate();
  return id;
}

void MediaTap::unsubscribe(int id) {
  std::lock_guard<std::mutex> guard(lock_);
  consumers_.erase(id);
  // Erasing from both keeps lowRate_ a subset of consumers_, which hasFullRateConsumers relies on.
  // An unknown id changes nothing.
  lowRate_.erase(id);
}

bool MediaTap::hasConsumers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !consumers_.empty();
}

bool MediaTap::hasFullRateConsumers() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Three consumers of which two are low-rate give 3 > 2, so one wants every buffer.
  return consumers_.size() > lowRate_.size();
}

bool MediaTap::wantsBuffers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keepLast_ || !consumers_.empty();
}

void MediaTap::setOnFullRateConsumer(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(lock_);
  onFullRateConsumer_ = std::move(callback);
}

uint64_t MediaTap::buffers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pushes_;
}

void MediaTap::push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
  if (!buffer || !caps || clockTime == GST_CLOCK_TIME_NONE) return;
  std::lock_guard<std::mutex> guard(lock_);
  ++pushes_;
  if (keepLast_) {
    // Swaps references without copying the data: the new buffer gains one and the previous one, if
    // there was one, is released.
    gst_buffer_replace(&lastBuffer_, buffer);
    gst_caps_replace(&lastCaps_, caps);
    lastTime_ = clockTime;
  }
  for (auto& [id, consumer] : consumers_) {
    if (consumer) consumer(buffer, caps, clockTime);
  }
}

// Turns the buffer's timestamp into clock time: the segment maps it to running time, then the base
// time is added. At normal rate, a timestamp of 5 s in a segment starting at 3 s gives 2 s; with a
// base time of 100 s the buffer is due at 102 s. A timestamp outside the segment has no running
// time and is dropped uncounted.
void MediaTap::push(GstSample* sample, GstElement* element) {
  if (!sample || !element) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!buffer || !caps || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
  GstClockTime runningTime = GST_BUFFER_PTS(buffer);
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (segment && segment->format == GST_FORMAT_TIME) {
    runningTime = gst_segment_to_running_time(segment, GST_FORMAT_TIME, runningTime);
  }
  const GstClockTime baseTime = gst_element_get_base_time(element);
  if (!GST_CLOCK_TIME_IS_VALID(runningTime) || !GST_CLOCK_TIME_IS_VALID(baseTime)) return;
  const uint64_t clockTime = runningTime + baseTime;
  std::lock_guard<std::mutex> guard(lock_);
  ++pushes_;
  for (auto& [id, consumer] : consumers_) {
    if (consumer) consumer(buffer, caps, clockTime);
  }
}

int tapTestDelayMs() {
  const char* value = std::getenv("TOLVAN_ENGINE_TEST_TAP_DELAY_MS");
  if (!value) return 0;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  // The whole text must be a number: "250" gives 250, while "250ms" and an empty value give 0.
  // "9000" passes here and is clamped to 5000 below.
  if (end == value || *end != '\0') return 0;
  // Out of range still tells the direction; the clamp handles both.
  if (parsed < 0) return 0;
  if (parsed > kMaxTapDelayMs) return static_cast<int>(kMaxTapDelayMs);
  return static_cast<int>(parsed);
}

GstElement* addTapBranch(ManagedPipeline& pipeline, const std::string& prefix,
                         std::shared_ptr<MediaTap> tap, uint32_t queueSize, PipelineError& error) {
  const std::string queueName = prefix + "tap-queue";
  const std::string sinkName = prefix + "tap";
  GstElement* queue = pipeline.add("queue", queueName.c_str(), error);
  if (!queue) return nullptr;
  GstElement* appsink = pipeline.add("appsink", sinkName.c_str(), error);
  if (!appsink) return nullptr;

  // Leaky: a slow consumer costs old pictures, never the producer's pace.
  g_object_set(queue, "max-size-buffers", static_cast<guint>(queueSize), "max-size-bytes", 0u,
               "max-size-time", static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  pipeline.countQueueDrops(queue, sinkName);

  // Samples pass on arrival without waiting for the clock, since push reports when they are due.
  // With async off, this sink does not hold up the pipeline's state change waiting for a first
  // buffer. The signals must be switched on or onNewSample would not be called.
  g_object_set(appsink, "sync", FALSE, "async", FALSE, "max-buffers", 1u, "drop", TRUE,
               "enable-last-sample", FALSE, "emit-signals", TRUE, nullptr);
  // The signal connection owns the branch from here on, so a failed link below needs no delete.
  auto* branch = new TapBranch{std::move(tap), tapTestDelayMs()};
  g_signal_connect_data(appsink, "new-sample", G_CALLBACK(onNewSample), branch, deleteTapBranch,
                        static_cast<GConnectFlags>(0));

  if (!pipeline.link(queue, appsink, error)) return nullptr;
  return queue;
}

}  // namespace tolvan

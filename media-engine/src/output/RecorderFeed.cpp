/*
 * Takes timestamped picture and sound buffers from outside, decides whether each falls in the
 * recording, restamps it to start near zero and pushes it into the appsrc of its branch. Each
 * branch has its own lock, which push only tries, while the control calls go through both branches
 * in turn and wait for it. The profile, file list and connection sit behind a separate mutex. A
 * plan runs from beginPlan, with the sources, the pipeline and resetForPlan in place before push
 * accepts anything, to endStreams and releaseGraph. Late callbacks are told apart by their
 * generation number.
 */
#include "output/RecorderFeed.h"

#include <cstdlib>
#include <utility>

#include "output/Recorder.h"

namespace tolvan::recorder_detail {
namespace {

// Pictures and sound buffers an appsrc may hold before new ones are dropped.
constexpr uint32_t kMaxQueuedPictures = 8;
constexpr uint32_t kMaxQueuedSound = 100;
constexpr long long kMaxSoundHoldMs = 60000;
constexpr int kSilenceRate = 48000;
constexpr int kSilenceFrames = kSilenceRate / 100;  // 10 ms, stereo S16LE

// Read as whole milliseconds: "1500" gives 1500000000 ns. An empty text, trailing characters as in
// "1500ms", zero, negatives and anything over the limit all mean no hold; strtoll's overflow
// result is over the limit too.
uint64_t soundHoldNs() {
  const char* value = std::getenv(kSoundHoldVariable);
  if (!value) return 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || parsed <= 0 || parsed > kMaxSoundHoldMs) return 0;
  return static_cast<uint64_t>(parsed) * GST_MSECOND;
}

uint64_t levelBuffers(GstElement* element) {
  if (!element) return 0;
  guint64 level = 0;
  g_object_get(element, "current-level-buffers", &level, nullptr);
  return level;
}

// Of a child of the pipeline, by name; 0 when there is no such element.
uint64_t childLevel(GstElement* pipeline, const char* name, const char* property) {
  GstElement* child = gst_bin_get_by_name(GST_BIN(pipeline), name);
  if (!child) return 0;
  guint64 level = 0;
  // g_object_get writes as many bytes as the property's type has, so the variable must match: a
  // 32-bit count read straight into level would fill only half of it.
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(child), property);
  if (spec && spec->value_type == G_TYPE_UINT64) {
    g_object_get(child, property, &level, nullptr);
  } else if (spec && spec->value_type == G_TYPE_UINT) {
    guint small = 0;
    g_object_get(child, property, &small, nullptr);
    level = small;
  }
  // gst_bin_get_by_name returned a new reference.
  gst_object_unref(child);
  return level;
}

}  // namespace

// The environment is read once per feed, so a later change of the variable has no effect on it.
RecorderFeed::RecorderFeed() : soundHoldNs_(soundHoldNs()) {
  video_.maxQueued = kMaxQueuedPictures;
  audio_.maxQueued = kMaxQueuedSound;
}

RecorderFeed::~RecorderFeed() {
  releaseGraph();
  if (connection_) g_object_unref(connection_);
}

// fetch_add returns the old value, so adding 1 gives the new generation; the first plan gets 1.
uint64_t RecorderFeed::beginPlan() { return generation_.fetch_add(1) + 1; }

// Takes a reference of its own and drops the one to the previous appsrc. The remembered caps stay,
// so releaseGraph must come between two graphs, or push could take the new appsrc's caps as
// already set.
void RecorderFeed::setSource(FeedKind kind, GstElement* appsrc) {
  Stream& target = stream(kind);
  std::lock_guard<std::mutex> lock(target.lock);
  gst_object_replace(reinterpret_cast<GstObject**>(&target.appsrc), GST_OBJECT(appsrc));
}

// Each stream gets its own reference besides pipeline_, so push can read clock and base time under
// the stream's lock without touching mutex_.
void RecorderFeed::setPipeline(GstElement* pipeline) {
  forEachStream([pipeline](Stream& s) {
    gst_object_replace(reinterpret_cast<GstObject**>(&s.pipeline), GST_OBJECT(pipeline));
  });
  std::lock_guard<std::mutex> lock(mutex_);
  gst_object_replace(reinterpret_cast<GstObject**>(&pipeline_), GST_OBJECT(pipeline));
}

// The caller holds the stream's lock. Replacing with null clears the pointer, so a second release
// does nothing.
void RecorderFeed::releaseStream(Stream& stream) {
  gst_object_replace(reinterpret_cast<GstObject**>(&stream.appsrc), nullptr);
  gst_object_replace(reinterpret_cast<GstObject**>(&stream.pipeline), nullptr);
  gst_caps_replace(&stream.caps, nullptr);
}

void RecorderFeed::releaseGraph() {
  forEachStream([](Stream& s) {
    s.accepting = false;
    releaseStream(s);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  gst_object_replace(reinterpret_cast<GstObject**>(&pipeline_), nullptr);
}

// The connection, its failure mark and bytesSent_ are not touched here; setConnection clears the
// mark.
void RecorderFeed::resetForPlan(const std::string& firstFile) {
  forEachStream([](Stream& s) {
    s.windowStart = kUnset;
    s.pausedAt = kUnset;
    s.pausedTotal = 0;
    s.pushed = 0;
    s.dropped = 0;
    s.discont = false;
    s.accepting = true;
  });
  lastVideoPts_ = 0;
  keepUpOverruns_ = 0;
  rateDuplicated_ = 0;
  rateDropped_ = 0;
  firstEncoded_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  videoProfile_.clear();
  files_.clear();
  if (!firstFile.empty()) files_.push_back(firstFile);
}

// Taking each lock waits for a push under way, so once this returns no further buffer enters
// either appsrc.
void RecorderFeed::stopAccepting() {
  forEachStream([](Stream& s) { s.accepting = false; });
}

void RecorderFeed::endStreams() {
  forEachStream([this](Stream& s) {
    s.accepting = false;
    if (!s.appsrc) return;
    // Has to come before the end-of-stream signal, since an appsrc takes no buffers after it.
    if (&s == &audio_ && s.pushed == 0) pushSilence(s);
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(s.appsrc, "end-of-stream", &result);
  });
}

void RecorderFeed::pushSilence(Stream& s) {
  if (!s.caps) {
    s.caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                 G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, kSilenceRate,
                                 "channels", G_TYPE_INT, 2, nullptr);
    g_object_set(s.appsrc, "caps", s.caps, nullptr);
  }
  // 480 frames of 2 channels at 2 bytes are 1920 bytes; zero is silence for signed samples.
  const gsize bytes = kSilenceFrames * 2 * sizeof(int16_t);
  GstBuffer* silence = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  gst_buffer_memset(silence, 0, 0, bytes);
  GST_BUFFER_PTS(silence) = 0;
  GST_BUFFER_DURATION(silence) =
      gst_util_uint64_scale_int(kSilenceFrames, GST_SECOND, kSilenceRate);
  GstFlowReturn result = GST_FLOW_OK;
  g_signal_emit_by_name(s.appsrc, "push-buffer", silence, &result);
  // The push-buffer signal, unlike gst_app_src_push_buffer, leaves the caller's reference alone,
  // so it is released here.
  gst_buffer_unref(silence);
}

void RecorderFeed::pause(uint64_t now) {
  forEachStream([now](Stream& s) { s.pausedAt = now; });
}

// Example: paused at 5 s and resumed at 8 s adds 3 s to pausedTotal, which push takes off later
// timestamps so that the recording has no gap. Moving windowStart to now refuses buffers stamped
// during the pause that arrive after it.
void RecorderFeed::resume(uint64_t now) {
  forEachStream([now](Stream& s) {
    if (s.pausedAt != kUnset && s.pausedAt < now) s.pausedTotal += now - s.pausedAt;
    s.pausedAt = kUnset;
    s.windowStart = now;
    s.discont = true;
  });
}

// The locks are taken one after another, never together, so the numbers come from slightly
// different moments. A missing element counts as 0.
std::string RecorderFeed::backlog() {
  uint64_t frames = 0;
  uint64_t soundBuffers = 0;
  {
    std::lock_guard<std::mutex> lock(video_.lock);
    frames += levelBuffers(video_.appsrc);
  }
  {
    std::lock_guard<std::mutex> lock(audio_.lock);
    soundBuffers = levelBuffers(audio_.appsrc);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pipeline_) return "nothing queued";
  frames += childLevel(pipeline_, "video-queue", "current-level-buffers") +
            childLevel(pipeline_, "video-keep-up", "current-level-buffers");
  const uint64_t pictureMs =
      childLevel(pipeline_, "video-mux-queue", "current-level-time") / 1000000;
  const uint64_t soundMs = childLevel(pipeline_, "audio-mux-queue", "current-level-time") / 1000000;
  return std::to_string(frames) + " frames to encode, " + std::to_string(pictureMs) +
         " ms of picture and " + std::to_string(soundMs) + " ms of sound to write, " +
         std::to_string(soundBuffers) + " sound buffers in";
}

GstElement* RecorderFeed::pipelineRef() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pipeline_ ? GST_ELEMENT(gst_object_ref(pipeline_)) : nullptr;
}

bool RecorderFeed::updateProfile(const std::string& profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (profile == videoProfile_) return false;
  videoProfile_ = profile;
  return true;
}

void RecorderFeed::noteRate(uint64_t duplicated, uint64_t dropped) {
  // Only the main loop writes these.
  if (duplicated > rateDuplicated_) rateDuplicated_ = duplicated;
  if (dropped > rateDropped_) rateDropped_ = dropped;
}

std::vector<std::string> RecorderFeed::takeFiles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(files_, {});
}

std::string RecorderFeed::takeLastFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (files_.empty()) return {};
  std::string last = std::move(files_.back());
  files_.pop_back();
  return last;
}

// The atomics are read one by one without a lock, so they are no exact snapshot; only the profile
// and the file list need the mutex.
void RecorderFeed::readFigures(RecorderFigures& out) {
  out.videoPushed = video_.pushed;
  out.videoDropped = video_.dropped;
  out.audioPushed = audio_.pushed;
  out.audioDropped = audio_.dropped;
  out.keepUpOverruns = keepUpOverruns_;
  out.duplicatedFrames = rateDuplicated_;
  out.rateDroppedFrames = rateDropped_;
  out.lastVideoPts = lastVideoPts_;
  out.bytesSent = bytesSent_;
  std::lock_guard<std::mutex> lock(mutex_);
  out.videoProfile = videoProfile_;
  out.files = files_;
}

// Takes over the caller's reference without adding one. A null connection is allowed and just
// clears the slot.
void RecorderFeed::setConnection(GSocketConnection* connection, uint64_t generation) {
  GSocketConnection* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = connection_;
    connection_ = connection;
    connectionGeneration_ = generation;
  }
  // Lets the first failure on the new connection be reported again.
  writeFailed_ = false;
  // Released outside the mutex, as dropping the last reference may close the socket.
  if (previous) g_object_unref(previous);
}

GSocketConnection* RecorderFeed::takeConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  GSocketConnection* connection = connection_;
  connection_ = nullptr;
  return connection;
}

// The reference is added under the mutex, so another thread that takes or replaces the connection
// can't free it while the caller writes.
GSocketConnection* RecorderFeed::connectionFor(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connection_ || connectionGeneration_ != generation) return nullptr;
  return G_SOCKET_CONNECTION(g_object_ref(connection_));
}

bool RecorderFeed::markWriteFailed(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != connectionGeneration_) return false;
  }
  // exchange returns the old value, so of several threads failing at once just one gets true.
  return !writeFailed_.exchange(true);
}

bool RecorderFeed::markFirstEncoded(uint64_t generation) {
  // A late callback of generation 3 while 4 is current stops here and doesn't use up the new
  // plan's mark.
  if (generation != generation_.load()) return false;
  return !firstEncoded_.exchange(true);
}

void RecorderFeed::countOverrun(uint64_t generation) {
  if (generation == generation_.load()) keepUpOverruns_.fetch_add(1);
}

void RecorderFeed::addFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.push_back(file);
}

void RecorderFeed::push(FeedKind kind, GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
  Stream& s = stream(kind);
  // Buffers before the graph runs, before the window and while paused are
  // no drops: the recording was not meant to hold them.
  if (!s.accepting || !buffer || !caps) return;
  std::unique_lock<std::mutex> lock(s.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    ++s.dropped;
    s.discont = true;
    return;
  }
  // Checked again under the lock, because stopAccepting or releaseGraph may have run since the
  // first test.
  if (!s.accepting || !s.appsrc || !s.pipeline) return;
  // The element's clock pointer is guarded by its object lock and can change with the pipeline's
  // state.
  GST_OBJECT_LOCK(s.pipeline);
  const bool clocked = GST_ELEMENT_CLOCK(s.pipeline) != nullptr;
  GST_OBJECT_UNLOCK(s.pipeline);
  if (!clocked) return;
  const GstClockTime base = gst_element_get_base_time(s.pipeline);
  if (!GST_CLOCK_TIME_IS_VALID(base)) return;
  if (s.windowStart == kUnset) s.windowStart = base;
  if (clockTime < s.windowStart) return;
  // Judged by timestamp, not arrival: a buffer stamped before the pause still gets in when it
  // comes late.
  if (s.pausedAt != kUnset && clockTime >= s.pausedAt) return;
  if (kind == FeedKind::AUDIO && clockTime < base + soundHoldNs_) return;
  // Example: base time 100 s and 3 s paused make the offset 103 s, so a buffer stamped 110 s gets
  // a timestamp of 7 s.
  const uint64_t offset = s.pausedTotal + base;
  // Both are unsigned, so a smaller clockTime would wrap to a huge timestamp.
  if (clockTime < offset) return;

  // Never wait for the encoder: a full entry point costs this buffer.
  if (levelBuffers(s.appsrc) >= s.maxQueued) {
    ++s.dropped;
    s.discont = true;
    return;
  }
  // Set only on a change, and before the push, so that the buffer goes in under its own caps.
  if (!s.caps || !gst_caps_is_equal(s.caps, caps)) {
    g_object_set(s.appsrc, "caps", caps, nullptr);
    gst_caps_replace(&s.caps, caps);
  }
  // A metadata copy: the memory stays shared with the producer.
  GstBuffer* copy = gst_buffer_copy(buffer);
  const uint64_t pts = clockTime - offset;
  GST_BUFFER_PTS(copy) = pts;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  // Reads and clears the mark in one step, so the first buffer after a drop or a resume carries
  // the flag and later ones don't.
  if (s.discont.exchange(false)) GST_BUFFER_FLAG_SET(copy, GST_BUFFER_FLAG_DISCONT);
  GstFlowReturn result = GST_FLOW_OK;
  g_signal_emit_by_name(s.appsrc, "push-buffer", copy, &result);
  gst_buffer_unref(copy);
  // Counts buffers handed over, whatever result says; endStreams relies on zero here to add
  // silence.
  ++s.pushed;
  if (kind == FeedKind::VIDEO) lastVideoPts_ = pts;
}

}  // namespace tolvan::recorder_detail

#include "input/KeptPass.h"

#include <algorithm>

#include "input/FileContext.h"

namespace tolvan {
namespace {

constexpr GstClockTime kSliverNs = 1'000'000;

// The sample with a buffer of its own: a deep copy with the same times.
GstSample* copyOf(GstSample* sample) {
  GstBuffer* copy = gst_buffer_copy_deep(gst_sample_get_buffer(sample));
  GstSample* kept = gst_sample_new(copy, gst_sample_get_caps(sample),
                                   gst_sample_get_segment(sample), nullptr);
  gst_buffer_unref(copy);
  return kept;
}

// Pictures on the graphics card stay with their pools: only those in system
// memory are kept.
bool inSystemMemory(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  const GstCapsFeatures* features =
      caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_features(caps, 0) : nullptr;
  return !features || gst_caps_features_is_any(features) ||
         gst_caps_features_contains(features, GST_CAPS_FEATURE_MEMORY_SYSTEM_MEMORY);
}

GstPadProbeReturn onSinkEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto* watch = static_cast<std::pair<std::shared_ptr<FileContext>, bool>*>(data);
  FileContext& context = *watch->first;
  const bool video = watch->second;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
      context.kept.forget(video);
      if (video || !context.hasVideo.load()) context.passes.forgetPlayed();
      break;
    case GST_EVENT_SEGMENT_DONE:
    case GST_EVENT_EOS: {
      const bool whole = context.kept.ended(video);
      // The picture counts the passes, or the sound without one.
      if (video || !context.hasVideo.load()) {
        const uint64_t played = context.passes.notePlayed();
        if (context.onPassEnded) context.onPassEnded(played, whole);
      }
      break;
    }
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

void KeptPass::clear(Stream& stream) {
  stream.samples.clear();
  stream.open = false;
  stream.overflow = false;
  stream.startNs = -1;
  stream.endNs = -1;
}

void KeptPass::setWanted(bool wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_ = wanted;
  if (wanted) return;
  clear(video_);
  clear(sound_);
}

void KeptPass::note(GstSample* sample, bool video, int64_t frameNs) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (!buffer || !segment || segment->format != GST_FORMAT_TIME || !GST_BUFFER_PTS_IS_VALID(buffer)) {
    return;
  }
  const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME,
                                                      GST_BUFFER_PTS(buffer));
  // Times within the pass: from its segment's start, where every stream's
  // pass begins. The streams' passes may be a pass apart.
  const guint64 passStart = gst_segment_to_running_time(segment, GST_FORMAT_TIME, segment->start);
  if (running == GST_CLOCK_TIME_NONE || passStart == GST_CLOCK_TIME_NONE || running < passStart) {
    return;
  }
  // A picture clipped to a sliver at the pass's end (its time rounded to
  // the container's clock) is never seen; one that tells no duration lasts
  // a frame.
  if (GST_BUFFER_DURATION_IS_VALID(buffer) && GST_BUFFER_DURATION(buffer) < kSliverNs) return;
  const int64_t duration = GST_BUFFER_DURATION_IS_VALID(buffer)
                               ? static_cast<int64_t>(GST_BUFFER_DURATION(buffer))
                               : (video ? frameNs : 0);

  const auto within = static_cast<int64_t>(running - passStart);
  // A segment with a stop says how long its pass lasts.
  const int64_t length = GST_CLOCK_TIME_IS_VALID(segment->stop) && segment->stop > segment->start
                             ? static_cast<int64_t>(segment->stop - segment->start)
                             : -1;

  std::lock_guard<std::mutex> lock(mutex_);
  latestEndNs_ = std::max(latestEndNs_, static_cast<int64_t>(running) + duration);
  if (!wanted_) return;
  Stream& stream = video ? video_ : sound_;
  (video ? videoCame_ : soundCame_) = true;
  if (!stream.open) {
    clear(stream);
    stream.open = true;
    stream.startNs = 0;
    stream.endNs = length;
    bool& skip = video ? skipVideo_ : skipSound_;
    stream.overflow = skip;
    skip = false;
  }
  if (stream.overflow) return;
  // A paused file's prerolled picture is handed over again as it plays.
  if (!stream.samples.empty() && stream.samples.back().runningNs == within) return;
  const int64_t end = within + duration;
  const size_t most = video ? kMostPictures : kMostSounds;
  if (end > kLongestNs || stream.samples.size() >= most || !inSystemMemory(sample)) {
    stream.overflow = true;
    stream.samples.clear();
    return;
  }
  stream.samples.emplace_back(copyOf(sample), within, duration);
  if (length < 0) stream.endNs = std::max(stream.endNs, end);
}

void KeptPass::skipNextPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  skipVideo_ = skipSound_ = true;
}

bool KeptPass::ended(bool video) {
  std::lock_guard<std::mutex> lock(mutex_);
  Stream& stream = video ? video_ : sound_;
  // A pass that handed nothing over of this stream (a one-picture WebM's
  // later passes) tells nothing new: the last whole one stays.
  if (!stream.open) return wanted_ && wholeLocked();
  const bool kept = wanted_ && !stream.overflow && !stream.samples.empty();
  stream.open = false;
  if (!kept) {
    clear(stream);
    (video ? videoEnded_ : soundEnded_) = false;
    return false;
  }
  if (!last_) last_.emplace();
  std::vector<KeptSample>& into = video ? last_->pictures : last_->sounds;
  into = std::move(stream.samples);
  stream.samples.clear();
  (video ? videoEnded_ : soundEnded_) = true;
  // Pictures and sound of a loop are the same at every pass: the last whole
  // pass of each stream makes the pass.
  const bool whole = wholeLocked();
  if (video || !videoCame_) last_->endNs = std::max<int64_t>(stream.endNs, 0);
  return whole;
}

void KeptPass::forget(bool video) {
  std::lock_guard<std::mutex> lock(mutex_);
  latestEndNs_ = -1;
  clear(video ? video_ : sound_);
  (video ? videoEnded_ : soundEnded_) = false;
  last_.reset();
}

bool KeptPass::wholeLocked() const {
  return last_ && (!videoCame_ || videoEnded_) && (!soundCame_ || soundEnded_);
}

int64_t KeptPass::latestEndNs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestEndNs_;
}

std::optional<KeptPassData> KeptPass::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!wholeLocked()) return std::nullopt;
  return *last_;
}

void keepPassesAt(GstElement* sink, std::shared_ptr<FileContext> context, bool video) {
  GstPad* pad = sink ? gst_element_get_static_pad(sink, "sink") : nullptr;
  if (!pad) return;
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                 GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    onSinkEvent, new std::pair<std::shared_ptr<FileContext>, bool>(std::move(context), video),
                    [](gpointer data) {
                      delete static_cast<std::pair<std::shared_ptr<FileContext>, bool>*>(data);
                    });
  gst_object_unref(pad);
}

}  // namespace tolvan

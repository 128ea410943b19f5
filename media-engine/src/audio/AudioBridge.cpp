/*
 * Takes decoded or captured audio samples from one pipeline and pushes them into an appsrc of
 * another, the mixer's, on that pipeline's running time. Each sample passes through push, which
 * converts its timestamp, checks for gaps, applies the gain ramp, optionally lets follow correct
 * slow clock drift by adding or dropping single frames, and measures lateness. Nothing flows until
 * attach has supplied both elements and both pipelines are playing; detach drops the references
 * and forgets the timeline. mutex_ guards the elements, gain and drift state, while the counters
 * are atomics.
 */
#include "audio/AudioBridge.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tolvan {
namespace {

constexpr uint64_t kRate = 48000;
constexpr uint64_t kBytesPerFrame = 8;  // two 32-bit floats
// At 48 kHz this is 96 frames: a smaller difference between expected and actual timestamps counts
// as jitter.
constexpr int64_t kDiscontinuityNs = 2'000'000;
constexpr uint64_t kFollowWindowNs = 1'000'000'000;
constexpr int64_t kMaxFollowedDriftNs = 200'000'000;
// The limit is reached at 10 ms of drift, since 0.010 s / 5 s = 0.002.
constexpr double kMaxCorrection = 0.002;
constexpr double kDriftRemovalSeconds = 5.0;

// Test switches of the bridge, read once per process.
double simulatedClockPpm() {
  static const double ppm = [] {
    const char* value = std::getenv("TOLVAN_ENGINE_TEST_AUDIO_CLOCK_PPM");
    return value ? std::strtod(value, nullptr) : 0.0;
  }();
  return ppm;
}

// Zero means no skipping; unset, negative and unparsable values all end up there.
uint64_t skipEvery() {
  static const uint64_t every = [] {
    const char* value = std::getenv("TOLVAN_ENGINE_TEST_AUDIO_SKIP_EVERY");
    const long long n = value ? std::strtoll(value, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{0};
  }();
  return every;
}

bool isPlaying(GstElement* element) {
  GST_OBJECT_LOCK(element);
  const bool playing = GST_STATE(element) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(element);
  return playing;
}

// The scaling uses a wide intermediate, so large frame counts don't overflow, and it rounds down:
// 480 frames give 10,000,000 ns. Callers convert running totals rather than adding up converted
// pieces, so the rounding doesn't accumulate.
uint64_t framesToNs(uint64_t frames) { return gst_util_uint64_scale(frames, GST_SECOND, kRate); }

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a value
// at least as high.
void raiseMaxLateness(std::atomic<int64_t>& max, int64_t late) {
  int64_t seen = max.load();
  while (late > seen && !max.compare_exchange_weak(seen, late)) {
  }
}

}  // namespace

AudioBridge::~AudioBridge() { detach(); }

void AudioBridge::attach(GstElement* appsrc, GstElement* mixerPipeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (appsrc_) gst_object_unref(appsrc_);
  if (mixerPipeline_) gst_object_unref(mixerPipeline_);
  appsrc_ = appsrc ? GST_ELEMENT(gst_object_ref(appsrc)) : nullptr;
  mixerPipeline_ = mixerPipeline ? GST_ELEMENT(gst_object_ref(mixerPipeline)) : nullptr;
  // Forgetting the caps makes the next push set them on the new appsrc, even when the format is
  // unchanged.
  gst_clear_caps(&caps_);
}

void AudioBridge::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (appsrc_) gst_object_unref(appsrc_);
  if (mixerPipeline_) gst_object_unref(mixerPipeline_);
  appsrc_ = nullptr;
  mixerPipeline_ = nullptr;
  gst_clear_caps(&caps_);
  // The first buffer after a new attach must not be measured against the old stream's end, or it
  // would count as a discontinuity.
  expectedPts_ = GST_CLOCK_TIME_NONE;
  resetFollow();
}

void AudioBridge::setFollowClock(bool on) {
  const char* forced = std::getenv("TOLVAN_ENGINE_TEST_AUDIO_FOLLOW");
  std::lock_guard<std::mutex> lock(mutex_);
  // The environment value "0" overrides a request to follow; other values leave the request as it
  // is.
  followClock_ = on && !(forced && std::strcmp(forced, "0") == 0);
  resetFollow();
}

// The caller holds mutex_. Without an anchor, the next followed buffer starts a new timeline at
// its own timestamp, and the first full window after that sets a new reference.
void AudioBridge::resetFollow() {
  anchor_ = GST_CLOCK_TIME_NONE;
  framesSinceAnchor_ = 0;
  windowStart_ = GST_CLOCK_TIME_NONE;
  windowFresh_ = true;
  haveReference_ = false;
  correction_ = 0.0;
  frameRemainder_ = 0.0;
  driftMs.store(0.0);
  correctionPpm.store(0.0);
}

// A ramp starts from the gain reached so far, so a call in the middle of another ramp causes no
// step. Going from 0 to 1 over 100 ms takes 4800 frames of 1/4800 each; a zero or negative ramp
// time takes effect at once.
void AudioBridge::setGain(double gain, int rampMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  targetGain_ = std::clamp(gain, 0.0, 1.0);
  const int64_t rampFrames = static_cast<int64_t>(std::max(rampMs, 0)) * 48;
  if (rampFrames > 0) {
    gainStep_ = (targetGain_ - gain_) / static_cast<double>(rampFrames);
  } else {
    gainStep_ = 0.0;
    gain_ = targetGain_;
  }
}

// A match guarantees the 8-byte stereo frame that stretch, simulateSkew and follow count in, so
// push must not send other formats to them.
bool AudioBridge::isMixFormat(const GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) < 1) return false;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_name(s, "audio/x-raw")) return false;
  const gchar* format = gst_structure_get_string(s, "format");
  const gchar* layout = gst_structure_get_string(s, "layout");
  int channels = 0;
  int rate = 0;
  return format && std::strcmp(format, "F32LE") == 0 && layout &&
         std::strcmp(layout, "interleaved") == 0 &&
         gst_structure_get_int(s, "channels", &channels) && channels == 2 &&
         gst_structure_get_int(s, "rate", &rate) && rate == static_cast<int>(kRate);
}

// Resamples by linear interpolation into a new buffer that the caller owns; the input keeps its
// reference. Null means nothing was made and the caller goes on with the original. The new buffer
// carries no timestamp or duration, so those have to be set afterwards.
GstBuffer* AudioBridge::stretch(GstBuffer* buffer, uint64_t inFrames, uint64_t outFrames) {
  if (!buffer || inFrames == 0 || outFrames == 0) return nullptr;
  GstBuffer* out = gst_buffer_new_allocate(nullptr, outFrames * kBytesPerFrame, nullptr);
  if (!out) return nullptr;
  GstMapInfo in{};
  GstMapInfo dst{};
  if (!gst_buffer_map(buffer, &in, GST_MAP_READ)) {
    gst_buffer_unref(out);
    return nullptr;
  }
  if (in.size < inFrames * kBytesPerFrame || !gst_buffer_map(out, &dst, GST_MAP_WRITE)) {
    gst_buffer_unmap(buffer, &in);
    gst_buffer_unref(out);
    return nullptr;
  }
  const float* src = reinterpret_cast<const float*>(in.data);
  float* to = reinterpret_cast<float*>(dst.data);
  // The first and last frames map onto each other, which keeps buffer edges joined. For 480 to 481
  // frames the step is 479/480, and output frame 480 lands on input frame 479.
  const double step = outFrames < 2 ? 0.0
                                    : static_cast<double>(inFrames - 1) /
                                          static_cast<double>(outFrames - 1);
  for (uint64_t i = 0; i < outFrames; ++i) {
    const double p = static_cast<double>(i) * step;
    const uint64_t i0 = std::min(static_cast<uint64_t>(std::floor(p)), inFrames - 1);
    // At the last frame there is no right-hand neighbour, so it is blended with itself instead of
    // reading past the end.
    const uint64_t i1 = std::min(i0 + 1, inFrames - 1);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    for (int c = 0; c < 2; ++c) {
      to[i * 2 + c] = src[i0 * 2 + c] * (1.0f - f) + src[i1 * 2 + c] * f;
    }
  }
  gst_buffer_unmap(out, &dst);
  gst_buffer_unmap(buffer, &in);
  return out;
}

// Null means the buffer is to be used unchanged: gain at unity with no ramp, a format other than
// F32LE, or a failed copy or map. The gain is worked on a deep copy because the sample's own
// memory may be shared with other readers.
GstBuffer* AudioBridge::applyGain(GstBuffer* buffer, const GstCaps* caps) {
  if (gain_ == 1.0 && gainStep_ == 0.0) return nullptr;
  if (!caps || gst_caps_get_size(caps) < 1) return nullptr;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const gchar* format = gst_structure_get_string(s, "format");
  int channels = 0;
  if (!format || std::strcmp(format, "F32LE") != 0 ||
      !gst_structure_get_int(s, "channels", &channels) || channels < 1) {
    return nullptr;
  }
  GstBuffer* copy = gst_buffer_copy_deep(buffer);
  if (!copy) return nullptr;
  GstMapInfo map{};
  if (!gst_buffer_map(copy, &map, GST_MAP_READWRITE)) {
    gst_buffer_unref(copy);
    return nullptr;
  }
  float* samples = reinterpret_cast<float*>(map.data);
  const std::size_t frames = map.size / (static_cast<std::size_t>(channels) * sizeof(float));
  for (std::size_t i = 0; i < frames; ++i) {
    // gain_ advances once per frame, not per sample, so a frame's channels share one gain, and as
    // a member it carries the ramp on into the next buffer.
    if (gainStep_ != 0.0) {
      gain_ += gainStep_;
      // Half a step of slack: summing the step in floating point may fall
      // just short of the target on the ramp's last frame, which would
      // stretch the ramp by one frame.
      const double slack = gainStep_ * 0.5;
      if (gainStep_ > 0.0 ? gain_ >= targetGain_ - slack : gain_ <= targetGain_ - slack) {
        gain_ = targetGain_;
        gainStep_ = 0.0;
      }
    }
    const float g = static_cast<float>(gain_);
    float* frame = samples + i * static_cast<std::size_t>(channels);
    for (int c = 0; c < channels; ++c) frame[c] *= g;
  }
  gst_buffer_unmap(copy, &map);
  return copy;
}

// Imitates a source whose clock runs off by `ppm`. At 100 ppm a 480-frame buffer earns 0.048 of a
// frame, so the 21st buffer gains one and 0.008 is carried over. `t` is rewritten even when null
// is returned.
GstBuffer* AudioBridge::simulateSkew(GstBuffer* buffer, double ppm, uint64_t& t) {
  const gsize size = gst_buffer_get_size(buffer);
  const uint64_t frames = size / kBytesPerFrame;
  if (testFirstPts_ == GST_CLOCK_TIME_NONE) testFirstPts_ = t;
  const double x = testRemainder_ + ppm * static_cast<double>(frames) / 1'000'000.0;
  int64_t k = static_cast<int64_t>(std::trunc(x));
  // Sixteen bytes are two frames, so at most half of the buffer can be removed.
  k = std::max(k, -static_cast<int64_t>(size / 16));
  testRemainder_ = x - static_cast<double>(k);

  GstBuffer* stretched = nullptr;
  if (k != 0 && size >= 24) {
    const uint64_t outFrames = static_cast<uint64_t>(static_cast<int64_t>(frames) + k);
    stretched = stretch(buffer, frames, outFrames);
    if (stretched) GST_BUFFER_DURATION(stretched) = framesToNs(outFrames);
  }
  // The time comes from the frames already sent, so this buffer's own frames are added afterwards.
  t = testFirstPts_ + framesToNs(testFrames_);
  testFrames_ += gst_buffer_get_size(stretched ? stretched : buffer) / kBytesPerFrame;
  return stretched;
}

// Takes over `buffer` and returns it or its stretched replacement. Output times come from the
// anchor plus the frames sent since, not from `pts`, so consecutive buffers join exactly; `pts`
// matters just for the first anchor. The caller holds mutex_ and passes mix-format audio.
GstBuffer* AudioBridge::follow(GstBuffer* buffer, uint64_t frames, uint64_t pts, int64_t jump,
                               uint64_t runningNow, uint64_t& outPts) {
  if (anchor_ == GST_CLOCK_TIME_NONE) {
    anchor_ = pts;
    framesSinceAnchor_ = 0;
  } else if (jump != 0) {
    // The followed timeline jumps with the input.
    const int64_t moved =
        static_cast<int64_t>(anchor_ + framesToNs(framesSinceAnchor_)) + jump;
    anchor_ = static_cast<uint64_t>(std::max<int64_t>(moved, 0));
    framesSinceAnchor_ = 0;
  }
  outPts = anchor_ + framesToNs(framesSinceAnchor_);
  const int64_t lead = static_cast<int64_t>(outPts) - static_cast<int64_t>(runningNow);
  // The largest lead in a window belongs to the buffer that was pushed with the least delay, so
  // scheduling hiccups don't pass for clock drift.
  if (windowFresh_ || lead > windowLead_) windowLead_ = lead;
  windowFresh_ = false;

  if (windowStart_ == GST_CLOCK_TIME_NONE) windowStart_ = runningNow;
  if (runningNow >= windowStart_ + kFollowWindowNs) {
    // The first window defines what lead is normal, so its own drift is zero and nothing is
    // corrected yet.
    if (!haveReference_) {
      referenceLead_ = windowLead_;
      haveReference_ = true;
    }
    const int64_t drift = windowLead_ - referenceLead_;
    if (std::llabs(drift) <= kMaxFollowedDriftNs) {
      // Remove the drift over five seconds, at most 2000 ppm.
      correction_ = std::clamp(-static_cast<double>(drift) / 1e9 / kDriftRemovalSeconds,
                               -kMaxCorrection, kMaxCorrection);
    } else {
      // Too far off to be stretched away, so the timeline shifts at once: with a drift of +300 ms,
      // this buffer is stamped 300 ms earlier and its lead returns towards the reference.
      const int64_t moved = static_cast<int64_t>(outPts) - drift;
      anchor_ = static_cast<uint64_t>(std::max<int64_t>(moved, 0));
      framesSinceAnchor_ = 0;
      outPts = anchor_;
      correction_ = 0.0;
      frameRemainder_ = 0.0;
      discontinuities.fetch_add(1);
    }
    driftMs.store(static_cast<double>(drift) / 1e6);
    correctionPpm.store(correction_ * 1e6);
    windowStart_ = runningNow;
    windowFresh_ = true;
  }

  // Positive drift means the stamps run ahead of the mixer's clock, so frames are dropped. At +5
  // ms the correction is -0.001: 480-frame buffers build up -0.48, -0.96, then -1.44, when one
  // frame goes and -0.44 is carried over.
  const double x = static_cast<double>(frames) * correction_ + frameRemainder_;
  const int64_t k = static_cast<int64_t>(std::trunc(x));
  const int64_t step = std::clamp<int64_t>(k, -1, 1);
  frameRemainder_ = x - static_cast<double>(step);
  if (frames >= 3 && k != 0) {
    const uint64_t outFrames = static_cast<uint64_t>(static_cast<int64_t>(frames) + step);
    if (GstBuffer* stretched = stretch(buffer, frames, outFrames)) {
      gst_buffer_unref(buffer);
      buffer = stretched;
      frames = outFrames;
    }
  }
  // Counts the frames after stretching, which is how the correction slows or speeds the timeline.
  framesSinceAnchor_ += frames;
  GST_BUFFER_DURATION(buffer) = framesToNs(frames);
  return buffer;
}

void AudioBridge::push(GstSample* sample, GstElement* element) {
  if (!sample || !element) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!buffer || !caps || !GST_BUFFER_PTS_IS_VALID(buffer)) return;
  // Counted before the state checks, so these two show that the source delivers even while its
  // buffers are dropped.
  received.fetch_add(1);
  lastPush.store(steadyNowNs());

  std::lock_guard<std::mutex> lock(mutex_);
  if (!appsrc_ || !mixerPipeline_ || !isPlaying(mixerPipeline_) || !isPlaying(element)) return;

  const GstSegment* segment = gst_sample_get_segment(sample);
  uint64_t t = GST_BUFFER_PTS(buffer);
  if (segment && segment->format == GST_FORMAT_TIME) {
    t = gst_segment_to_running_time(segment, GST_FORMAT_TIME, t);
  }
  // A timestamp outside the segment has no running time, and such a buffer is dropped.
  if (t == GST_CLOCK_TIME_NONE) return;

  // Samples of one stream share their caps object: whether it is the mix
  // format is read once, when the appsrc takes the caps.
  const bool mixFormat = caps_ == caps ? mixFormat_ : isMixFormat(caps);
  GstBuffer* skewed = nullptr;
  const double ppm = simulatedClockPpm();
  if (ppm != 0.0 && mixFormat) skewed = simulateSkew(buffer, ppm, t);
  GstBuffer* in = skewed ? skewed : buffer;

  const uint64_t captureBase = gst_element_get_base_time(element);
  const uint64_t mixerBase = gst_element_get_base_time(mixerPipeline_);
  // Audio from before the mixer's start has no place on its timeline, and the unsigned subtraction
  // below would wrap.
  if (t + captureBase < mixerBase) {
    if (skewed) gst_buffer_unref(skewed);
    return;
  }
  // Running time plus base time is clock time, which requires both pipelines to use the same
  // clock. With t at 2 s, a capture base of 105 s and a mixer base of 100 s, the result is 7 s.
  const uint64_t pts = t + captureBase - mixerBase;

  if (caps_ != caps) {
    // Equal caps in a new object aren't set again, but the pointer is still replaced so that the
    // next comparison stays cheap.
    if (!caps_ || !gst_caps_is_equal(caps_, caps)) g_object_set(appsrc_, "caps", caps, nullptr);
    gst_caps_replace(&caps_, caps);
    mixFormat_ = mixFormat;
  }

  // Leaving before expectedPts_ is updated makes the skipped buffer appear as a gap to the next
  // one.
  if (const uint64_t every = skipEvery(); every >= 1) {
    ++skipCount_;
    if (skipCount_ % every == 0) {
      if (skewed) gst_buffer_unref(skewed);
      return;
    }
  }

  int64_t jump = 0;
  if (expectedPts_ != GST_CLOCK_TIME_NONE) {
    const int64_t delta = static_cast<int64_t>(pts) - static_cast<int64_t>(expectedPts_);
    if (std::llabs(delta) > kDiscontinuityNs) {
      discontinuities.fetch_add(1);
      jump = delta;
    }
  }
  // Taken from this buffer's actual time, so small jitter doesn't add up over many buffers.
  // Without a duration the next buffer goes unchecked.
  expectedPts_ = GST_BUFFER_DURATION_IS_VALID(in) ? pts + GST_BUFFER_DURATION(in)
                                                  : GST_CLOCK_TIME_NONE;

  uint64_t now = GST_CLOCK_TIME_NONE;
  if (GstClock* clock = gst_element_get_clock(mixerPipeline_)) {
    now = gst_clock_get_time(clock);
    gst_object_unref(clock);
  }

  GstBuffer* out = applyGain(in, caps);
  // The copy has its own metadata, so the new timestamps don't touch the sample's buffer.
  if (!out) out = gst_buffer_copy(in);  // shares the memory
  uint64_t outPts = pts;
  // A clock reading before the mixer's base would wrap in the subtraction passed to follow.
  if (followClock_ && now != GST_CLOCK_TIME_NONE && now >= mixerBase && mixFormat) {
    out = follow(out, gst_buffer_get_size(out) / kBytesPerFrame, pts, jump, now - mixerBase,
                 outPts);
  }

  if (now != GST_CLOCK_TIME_NONE) {
    // Late means the buffer's start has already passed on the mixer's clock. Any lateness can
    // raise the maximum, while lateBuffers counts those beyond the threshold.
    const int64_t late = static_cast<int64_t>(now) - static_cast<int64_t>(outPts + mixerBase);
    if (late > 0) {
      raiseMaxLateness(maxLateness, late);
      if (static_cast<uint64_t>(late) > lateThreshold.load()) lateBuffers.fetch_add(1);
    }
  }

  GST_BUFFER_PTS(out) = outPts;
  GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
  // Straight into the appsrc, which takes `out`: the "push-buffer" action
  // signal would go through GObject's generic marshaller for every buffer.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc_), out);
  if (skewed) gst_buffer_unref(skewed);
}

}  // namespace tolvan

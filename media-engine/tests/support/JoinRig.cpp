/*
 * Drives a pass-join element from both sides with no pipeline around it. For each stream a loose
 * source pad plays the decoder, and the join's output runs through a small element that reports a
 * made-up queue level into a loose sink pad. What arrives there is noted as short strings such as
 * "buffer 40+40", and seeks that reach the decoder side are recorded. Notes, levels and the result
 * of a push on the side thread share one lock, and until() waits for them to change. Pushes run on
 * the caller's thread, so one that may block belongs in pushAside().
 */
#include "support/JoinRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace tolvan::test {
namespace {

constexpr int64_t kMs = 1'000'000;
// The rate and the frame size must agree with the audio caps in capsOf().
constexpr int kRate = 48000;
constexpr int kBytesPerFrame = 8;  // stereo 32-bit float

// Whole milliseconds, rounded down: 33,366,667 ns reads "33". Anything negative reads "-1", which
// includes GST_CLOCK_TIME_NONE, as its bits are all ones.
std::string ms(int64_t ns) { return std::to_string(ns < 0 ? -1 : ns / kMs); }

// ---- an element that reports a queued level the test sets -------------------------------

struct LevelElement {
  // GObject casts between the types by address, so the parent must come first.
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  // A pointer because GObject allocates the instance itself and runs no C++ constructor for its
  // members. The rig deletes it.
  std::function<uint64_t()>* read;  // the rig's, set once made
};

struct LevelElementClass {
  GstElementClass parent_class;
};

GType level_element_get_type();
G_DEFINE_TYPE(LevelElement, level_element, GST_TYPE_ELEMENT)

enum { kPropLevel = 1 };

// The push takes over the buffer, and its result goes straight back to the join.
GstFlowReturn levelChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  return gst_pad_push(reinterpret_cast<LevelElement*>(parent)->src, buffer);
}

// Runs on the thread of whoever asks for the property. The rig's function takes the rig's lock, so
// it must not be read with that lock held.
void levelGet(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<LevelElement*>(object);
  if (id != kPropLevel) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  g_value_set_uint64(value, self->read ? (*self->read)() : 0);
}

void level_element_class_init(LevelElementClass* klass) {
  G_OBJECT_CLASS(klass)->get_property = levelGet;
  // The name and type match the property of GStreamer's own queue, so code that reads a queue's
  // level in nanoseconds can read this element too.
  g_object_class_install_property(
      G_OBJECT_CLASS(klass), kPropLevel,
      g_param_spec_uint64("current-level-time", "Queued", "What the test says is queued", 0,
                          G_MAXUINT64, 0, G_PARAM_READABLE));
  static GstStaticPadTemplate sink =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  static GstStaticPadTemplate src =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &sink);
  gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(klass), &src);
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Test level", "Filter",
                                        "Passes all, reports a queued level", "tests");
}

// No event function is set: the default one passes events on to the other pad, which carries
// segments and flushes down and seeks up.
void level_element_init(LevelElement* self) {
  self->read = nullptr;
  self->sink = gst_pad_new("sink", GST_PAD_SINK);
  gst_pad_set_chain_function(self->sink, levelChain);
  GST_PAD_SET_PROXY_CAPS(self->sink);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new("src", GST_PAD_SRC);
  GST_PAD_SET_PROXY_CAPS(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

// The caller owns the caps.
GstCaps* capsOf(JoinRig::Stream stream) {
  return gst_caps_from_string(
      stream == PassJoin::kVideo
          ? "video/x-raw, format=(string)I420, width=(int)16, height=(int)16, framerate=(fraction)25/1"
          : "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
            "layout=(string)interleaved");
}

}  // namespace

struct JoinRig::Downstream {
  JoinRig* rig;
};

JoinRig::JoinRig(const PassJoin::Plan& plan) {
  PassJoin::registerElement();
  static gsize registered = 0;
  // Several rigs can live in one process, but the element type is registered once.
  if (g_once_init_enter(&registered)) {
    gst_element_register(nullptr, "tolvantestlevel", GST_RANK_NONE, level_element_get_type());
    g_once_init_leave(&registered, 1);
  }
  join_ = gst_element_factory_make("tolvanpassjoin", "pass-join");
  // No bin takes these elements, so the rig turns the floating reference into its own.
  gst_object_ref_sink(join_);
  join().plan(plan);
  for (const Stream stream : {PassJoin::kVideo, PassJoin::kAudio}) {
    const char* names[2][2] = {{"video-decoder", "audio-decoder"}, {"video-out", "audio-out"}};
    upstream_[stream] = gst_pad_new(names[0][stream], GST_PAD_SRC);
    gst_pad_set_event_function(upstream_[stream], onUpstreamEvent);
    // The pad callbacks are static; this is how they find their rig.
    gst_pad_set_element_private(upstream_[stream], this);
    downstream_[stream] = gst_pad_new(names[1][stream], GST_PAD_SINK);
    gst_pad_set_chain_function(downstream_[stream], onChain);
    gst_pad_set_event_function(downstream_[stream], onEvent);
    gst_pad_set_element_private(downstream_[stream], this);
    GstPad* sink = gst_element_get_static_pad(join_, PassJoin::sinkPadName(stream));
    gst_pad_link(upstream_[stream], sink);
    gst_object_unref(sink);
    GstElement* level = gst_element_factory_make("tolvantestlevel", nullptr);
    gst_object_ref_sink(level);
    levelElements_[stream] = level;
    // Each read is counted and wakes waiters, so a test can tell that the join has looked. While a
    // budget lasts the answer is 0, then the level that was set: after setLevel(stream, 500 ms, 2)
    // the reads give 0, 0, 500 ms.
    reinterpret_cast<LevelElement*>(level)->read = new std::function<uint64_t()>([this, stream] {
      std::lock_guard<std::mutex> lock(lock_);
      Level& told = levels_[stream];
      ++told.reads;
      changed_.notify_all();
      if (told.budget > 0) {
        --told.budget;
        return uint64_t{0};
      }
      return told.queuedNs;
    });
    GstPad* levelSink = gst_element_get_static_pad(level, "sink");
    gst_pad_link(joinSrc(stream), levelSink);
    gst_object_unref(levelSink);
    GstPad* levelSrc = gst_element_get_static_pad(level, "src");
    gst_pad_link(levelSrc, downstream_[stream]);
    gst_object_unref(levelSrc);
    // Woken from the far end back towards the decoder, since an inactive pad refuses whatever is
    // pushed into it.
    gst_pad_set_active(downstream_[stream], TRUE);
    gst_element_set_state(level, GST_STATE_PAUSED);
    gst_pad_set_active(upstream_[stream], TRUE);
  }
  EXPECT_NE(gst_element_set_state(join_, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  // Only now is the whole chain active, so the first events can travel all the way down.
  link(PassJoin::kVideo);
  link(PassJoin::kAudio);
}

JoinRig::~JoinRig() {
  // Stopped before the side thread is joined: its push may still be waiting inside the join, and
  // in the other order the destructor could wait on it for good.
  gst_element_set_state(join_, GST_STATE_NULL);
  if (aside_.joinable()) aside_.join();
  for (GstElement* level : levelElements_) {
    gst_element_set_state(level, GST_STATE_NULL);
    auto* self = reinterpret_cast<LevelElement*>(level);
    // Safe to delete only once the side thread has ended, as a push there may still read the
    // level.
    delete self->read;
    self->read = nullptr;
    gst_object_unref(level);
  }
  for (GstPad* pad : {upstream_[0], upstream_[1], downstream_[0], downstream_[1]}) {
    gst_pad_set_active(pad, FALSE);
    gst_object_unref(pad);
  }
  gst_object_unref(join_);
}

GstPad* JoinRig::joinSrc(Stream stream) const {
  GstPad* pad = gst_element_get_static_pad(join_, PassJoin::srcPadName(stream));
  gst_object_unref(pad);  // the element holds it
  return pad;
}

bool JoinRig::setState(GstState state) {
  return gst_element_set_state(join_, state) != GST_STATE_CHANGE_FAILURE;
}

// ---- as the decoder -----------------------------------------------------------------------

void JoinRig::link(Stream stream) {
  // Stream-start, then caps, as GStreamer requires ahead of data. No segment is sent here; a test
  // sends its own with segment() or seekAndFlush() before pushing buffers.
  gst_pad_push_event(upstream_[stream], gst_event_new_stream_start(stream == PassJoin::kVideo ? "v" : "a"));
  GstCaps* caps = capsOf(stream);
  gst_pad_push_event(upstream_[stream], gst_event_new_caps(caps));
  gst_caps_unref(caps);
  join().expect(stream);
}

// The seqnum is what ties a flush to the seek that caused it.
bool JoinRig::flushStart(Stream stream, uint32_t seqnum) {
  GstEvent* event = gst_event_new_flush_start();
  gst_event_set_seqnum(event, seqnum);
  return gst_pad_push_event(upstream_[stream], event);
}

bool JoinRig::flushStop(Stream stream, uint32_t seqnum) {
  // TRUE resets the running time, so what follows counts from zero again.
  GstEvent* event = gst_event_new_flush_stop(TRUE);
  gst_event_set_seqnum(event, seqnum);
  return gst_pad_push_event(upstream_[stream], event);
}

bool JoinRig::segment(Stream stream, int64_t startNs, int64_t stopNs, uint32_t seqnum) {
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  // Start and time are equal, so a buffer's timestamp is also its place in the stream. A negative
  // stop leaves the segment open, and seqnum 0 keeps the number the event was made with.
  segment.start = segment.time = segment.position = static_cast<guint64>(startNs);
  if (stopNs >= 0) segment.stop = static_cast<guint64>(stopNs);
  GstEvent* event = gst_event_new_segment(&segment);
  if (seqnum != 0) gst_event_set_seqnum(event, seqnum);
  return gst_pad_push_event(upstream_[stream], event);
}

GstFlowReturn JoinRig::picture(int64_t ptsNs, int64_t durationNs) {
  // One I420 picture of 16x16 is 256 brightness bytes and 128 of chroma, 384 in all. The bytes are
  // left unset, as onChain notes only times.
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16 * 16 * 3 / 2, nullptr);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(ptsNs);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(durationNs);
  return gst_pad_push(upstream_[PassJoin::kVideo], buffer);
}

// Each sample's value is its own index counted from time zero, so the content shows which stretch
// of sound it is even after a cut. 10 ms of sound at 10 ms holds 480 frames with the values 480 to
// 959. A float holds such whole numbers exactly up to 16,777,216, about 349 s at this rate.
GstFlowReturn JoinRig::sound(int64_t ptsNs, int64_t durationNs) {
  const auto samples =
      static_cast<gsize>(gst_util_uint64_scale_round(static_cast<guint64>(durationNs), kRate, GST_SECOND));
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, samples * kBytesPerFrame, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  auto* frames = reinterpret_cast<float*>(map.data);
  const auto first = static_cast<int64_t>(gst_util_uint64_scale_round(static_cast<guint64>(ptsNs), kRate, GST_SECOND));
  for (gsize i = 0; i < samples; ++i) frames[2 * i] = frames[2 * i + 1] = static_cast<float>(first + static_cast<int64_t>(i));
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(ptsNs);
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(durationNs);
  return gst_pad_push(upstream_[PassJoin::kAudio], buffer);
}

// `toNs` is not included, and the flow results are dropped; use picture() where the result
// matters.
void JoinRig::pictures(int64_t fromNs, int64_t toNs) {
  for (int64_t at = fromNs; at < toNs; at += kFrameNs) picture(at);
}

void JoinRig::sounds(int64_t fromNs, int64_t toNs) {
  // The last piece is cut to fit: 0 to 25 ms goes out as 10, 10 and 5 ms.
  for (int64_t at = fromNs; at < toNs; at += 10 * kMs) sound(at, std::min<int64_t>(10 * kMs, toNs - at));
}

bool JoinRig::eos(Stream stream) { return send(stream, gst_event_new_eos()); }

bool JoinRig::send(Stream stream, GstEvent* event) { return gst_pad_push_event(upstream_[stream], event); }

// A whole seek as both sides see it: the app's seek goes in through the video output, then each
// decoder answers with flush-start, flush-stop and a new segment under the seek's seqnum. The
// segments run kTailNs past the stop that was asked for; an open stop stays open.
uint32_t JoinRig::seekAndFlush(int64_t startNs, int64_t stopNs) {
  uint32_t seqnum = 0;
  EXPECT_TRUE(appSeek(startNs, stopNs, seqnum, PassJoin::kVideo));
  for (const Stream stream : {PassJoin::kVideo, PassJoin::kAudio}) {
    flushStart(stream, seqnum);
    flushStop(stream, seqnum);
    segment(stream, startNs, stopNs < 0 ? -1 : stopNs + PassJoin::kTailNs, seqnum);
  }
  return seqnum;
}

// One push at a time: a second call first waits for the earlier thread to end.
void JoinRig::pushAside(std::function<GstFlowReturn()> push) {
  if (aside_.joinable()) aside_.join();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Cleared before the thread starts, so asideResult() can't take the last push's result for
    // this one's.
    asideDone_ = false;
  }
  aside_ = std::thread([this, push = std::move(push)] {
    // Runs without the lock, because the push may reach note() or a level read, and both take it.
    const GstFlowReturn result = push();
    std::lock_guard<std::mutex> lock(lock_);
    asideResult_ = result;
    asideDone_ = true;
    changed_.notify_all();
  });
}

GstFlowReturn JoinRig::asideResult() {
  EXPECT_TRUE(until([this] {
    std::lock_guard<std::mutex> lock(lock_);
    return asideDone_;
  })) << "the push aside never returned";
  if (aside_.joinable()) aside_.join();
  std::lock_guard<std::mutex> lock(lock_);
  return asideResult_;
}

// ---- as the app's pipeline ---------------------------------------------------------------

bool JoinRig::appSeek(int64_t startNs, int64_t stopNs, uint32_t& seqnum, Stream through) {
  // Sent into the join's output pad, where a seek from downstream arrives. Without a stop, the
  // stop type is NONE and its value is ignored.
  GstEvent* seek = gst_event_new_seek(
      1.0, GST_FORMAT_TIME, static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, startNs, stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
      stopNs >= 0 ? stopNs : static_cast<int64_t>(GST_CLOCK_TIME_NONE));
  // Read before sending, as the send takes over the event.
  seqnum = gst_event_get_seqnum(seek);
  return gst_pad_send_event(joinSrc(through), seek);
}

// ---- what came out -----------------------------------------------------------------------

JoinRig::Stream JoinRig::streamOfUpstream(GstPad* pad) const {
  return pad == upstream_[PassJoin::kAudio] ? PassJoin::kAudio : PassJoin::kVideo;
}

JoinRig::Stream JoinRig::streamOfDownstream(GstPad* pad) const {
  return pad == downstream_[PassJoin::kAudio] ? PassJoin::kAudio : PassJoin::kVideo;
}

void JoinRig::note(Stream stream, std::string item) {
  std::lock_guard<std::mutex> lock(lock_);
  out_[stream].push_back(std::move(item));
  changed_.notify_all();
}

// Seeks are recorded and reported as handled, but nothing flushes in answer: the test plays that
// part itself. A bound that wasn't set is recorded as -1. Other events from downstream are
// dropped.
gboolean JoinRig::onUpstreamEvent(GstPad* pad, GstObject*, GstEvent* event) {
  auto* rig = static_cast<JoinRig*>(gst_pad_get_element_private(pad));
  if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
    GstSeekType startType = GST_SEEK_TYPE_NONE;
    GstSeekType stopType = GST_SEEK_TYPE_NONE;
    gint64 start = -1;
    gint64 stop = -1;
    gst_event_parse_seek(event, nullptr, nullptr, nullptr, &startType, &start, &stopType, &stop);
    std::lock_guard<std::mutex> lock(rig->lock_);
    rig->seeks_.push_back({rig->streamOfUpstream(pad), gst_event_get_seqnum(event),
                           startType == GST_SEEK_TYPE_SET ? start : -1,
                           stopType == GST_SEEK_TYPE_SET ? stop : -1});
    rig->changed_.notify_all();
  }
  gst_event_unref(event);
  return TRUE;
}

// Notes the time and duration, such as "buffer 40+40", and always accepts.
GstFlowReturn JoinRig::onChain(GstPad* pad, GstObject*, GstBuffer* buffer) {
  auto* rig = static_cast<JoinRig*>(gst_pad_get_element_private(pad));
  rig->note(rig->streamOfDownstream(pad), "buffer " + ms(static_cast<int64_t>(GST_BUFFER_PTS(buffer))) +
                                              "+" + ms(static_cast<int64_t>(GST_BUFFER_DURATION(buffer))));
  gst_buffer_unref(buffer);
  return GST_FLOW_OK;
}

// Notes segments, gaps, ends and flushes; others, such as stream-start and caps, leave no trace. A
// segment from 0 to 1 s reads "segment 0-1000 base 0", and flushes carry their seqnum so a test
// can match them to a seek.
gboolean JoinRig::onEvent(GstPad* pad, GstObject*, GstEvent* event) {
  auto* rig = static_cast<JoinRig*>(gst_pad_get_element_private(pad));
  const Stream stream = rig->streamOfDownstream(pad);
  const std::string seqnum = std::to_string(gst_event_get_seqnum(event));
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      rig->note(stream, "segment " + ms(static_cast<int64_t>(segment->start)) + "-" +
                            ms(GST_CLOCK_TIME_IS_VALID(segment->stop) ? static_cast<int64_t>(segment->stop) : -1) +
                            " base " + ms(static_cast<int64_t>(segment->base)));
      break;
    }
    case GST_EVENT_GAP: {
      GstClockTime at = GST_CLOCK_TIME_NONE;
      GstClockTime duration = GST_CLOCK_TIME_NONE;
      gst_event_parse_gap(event, &at, &duration);
      rig->note(stream, "gap " + ms(static_cast<int64_t>(at)) + "+" +
                            ms(GST_CLOCK_TIME_IS_VALID(duration) ? static_cast<int64_t>(duration) : -1));
      break;
    }
    case GST_EVENT_EOS:
      rig->note(stream, "eos");
      break;
    case GST_EVENT_FLUSH_START:
      rig->note(stream, "flush-start " + seqnum);
      break;
    case GST_EVENT_FLUSH_STOP:
      rig->note(stream, "flush-stop " + seqnum);
      break;
    default:
      break;
  }
  gst_event_unref(event);
  return TRUE;
}

std::vector<std::string> JoinRig::out(Stream stream) const { return outFrom(stream, 0); }

// A test can note how many items there are and later ask for only what came after. A `from` past
// the end gives an empty list.
std::vector<std::string> JoinRig::outFrom(Stream stream, size_t from) const {
  std::lock_guard<std::mutex> lock(lock_);
  const auto& all = out_[stream];
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

std::vector<JoinRig::Seek> JoinRig::seeks() const {
  std::lock_guard<std::mutex> lock(lock_);
  return seeks_;
}

JoinRig::Level JoinRig::level(Stream stream) const {
  std::lock_guard<std::mutex> lock(lock_);
  return levels_[stream];
}

// The count of reads carries on; only the level and the budget are replaced.
void JoinRig::setLevel(Stream stream, uint64_t queuedNs, int budget) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    levels_[stream].queuedNs = queuedNs;
    levels_[stream].budget = budget;
  }
  changed_.notify_all();
}

// The condition is called without the lock, since conditions here take it themselves and the mutex
// can't be locked twice by one thread. A change between the check and the wait would go unnoticed,
// so each wait lasts 10 ms at most. The condition is tried at least once, even with a bound of
// zero.
bool JoinRig::until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    std::unique_lock<std::mutex> lock(lock_);
    if (std::chrono::steady_clock::now() >= end) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

std::string JoinRig::window(const Seek& seek) { return ms(seek.startNs) + "-" + ms(seek.stopNs); }

// ---- holds --------------------------------------------------------------------------------

JoinRig::Hold::Hold(JoinRig& rig, Stream stream, std::function<bool(GstBuffer*)> which)
    : rig_(rig), pad_(rig.joinSrc(stream)), which_(std::move(which)) {
  // The probe keeps a pointer to this hold and the pad is borrowed from the join, so the hold must
  // stay where it is and end before the rig does.
  probe_ = gst_pad_add_probe(
      pad_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BLOCK),
      onBuffer, this, nullptr);
}

JoinRig::Hold::~Hold() { letGo(); }

// Runs on the pushing thread. PASS lets a buffer through, while OK from a blocking probe keeps the
// thread standing in its push until the probe is removed.
GstPadProbeReturn JoinRig::Hold::onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* hold = static_cast<Hold*>(data);
  if (!hold->which_(GST_PAD_PROBE_INFO_BUFFER(info))) return GST_PAD_PROBE_PASS;
  std::lock_guard<std::mutex> lock(hold->rig_.lock_);
  hold->held_ = true;
  hold->rig_.changed_.notify_all();
  return GST_PAD_PROBE_OK;
}

// Waits for the chosen buffer to arrive. letGo() doesn't clear the mark, so this stays true
// afterwards.
bool JoinRig::Hold::held() {
  return rig_.until([this] {
    std::lock_guard<std::mutex> lock(rig_.lock_);
    return held_;
  });
}

// The held buffer then travels on. Clearing the id makes a second call harmless, as when the
// destructor follows a test's own letGo().
void JoinRig::Hold::letGo() {
  if (probe_ == 0) return;
  gst_pad_remove_probe(pad_, probe_);
  probe_ = 0;
}

}  // namespace tolvan::test

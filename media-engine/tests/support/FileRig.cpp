/*
 * Runs one media file through an InputPipeline and records what reaches its two hand-off sinks.
 * The constructor connects to the pipeline's element-added signal before starting it, so that pad
 * probes sit on the sinks, and on the join when a hold was asked for, as those elements appear.
 * The probes run on GStreamer's streaming threads and append to a shared Taken under its mutex.
 * The rig's accessors take the same mutex and return copies, so a test can look while the file
 * still plays. Teardown has to release a held pass before it stops the pipeline.
 */
#include "support/FileRig.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "composition/CompositionBackend.h"
#include "input/FileContext.h"
#include "support/CountedFrames.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"

namespace tolvan::test {

// Shared by the rig, the signal closures and the probes through shared_ptr, so a probe that fires
// late still has somewhere to write.
struct FileRig::Taken {
  // Guards every other field here and the counters in PassHold; `changed` waits on it too.
  mutable std::mutex mutex;
  std::vector<Picture> pictures;
  std::vector<Sound> sounds;
  // Left channel only, and it only grows, so the `first` index kept in a Sound stays valid.
  std::vector<float> samples;
  // Flushes and ends that reached either hand-off.
  int breaks = 0;
  // The pictures taken before each flush stop at the picture hand-off.
  std::vector<size_t> pictureFlushes;
  // The pass the join's source pads hold (-1: none), the streams holding
  // it now, and whether they were let go.
  int holdAtPass = -1;
  int holding = 0;
  bool letGo = false;
  std::condition_variable changed;
  // The file's input, whose hand-over state the probes read: what it holds
  // back for a cue is not taken. Set before the pipeline starts, and its
  // file's context before anything flows, from the first buffer on.
  const InputPipeline* input = nullptr;
};

namespace {

// FileCue.cpp's state of a file that holds what it decodes back.
constexpr int32_t kHeld = 1;

// -1 stands for a time that could not be worked out.
struct Times {
  int64_t runningNs = -1;
  int64_t streamNs = -1;
};

// Converts the buffer's timestamp with the pad's current segment. At rate 1, with segment start 2
// s, time 2 s and base 5 s, a PTS of 3 s gives a running time of 6 s and a stream time of 3 s.
// Without a segment, a time format or a PTS, both stay -1.
Times timesOf(GstPad* pad, GstBuffer* buffer) {
  Times times;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return times;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  if (segment->format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID(buffer)) {
    const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    const guint64 stream = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    // GStreamer answers NONE for a position outside the segment; cast to a signed number it would
    // merely happen to look like -1, so it is mapped explicitly.
    times.runningNs = running == GST_CLOCK_TIME_NONE ? -1 : static_cast<int64_t>(running);
    times.streamNs = stream == GST_CLOCK_TIME_NONE ? -1 : static_cast<int64_t>(stream);
  }
  // The parsed segment points into the event, so the reference is dropped only after the last
  // conversion.
  gst_event_unref(event);
  return times;
}

// Under the taken's lock.
bool held(const FileRig::Taken& taken) {
  // With no input set, or no file context yet, nothing counts as held and buffers are recorded.
  const FileContext* context = taken.input ? taken.input->fileContext.get() : nullptr;
  return context && context->handOver.load() == kHeld;
}

// Buffer probe on the picture hand-off. A frame that isn't I420, can't be mapped or carries no
// readable number is still recorded, with number -1, so picture counts stay right.
GstPadProbeReturn takePicture(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& taken = **static_cast<std::shared_ptr<FileRig::Taken>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  FileRig::Picture picture;
  const Times times = timesOf(pad, buffer);
  picture.runningNs = times.runningNs;
  picture.streamNs = times.streamNs;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo video;
  if (caps && gst_video_info_from_caps(&video, caps) &&
      GST_VIDEO_INFO_FORMAT(&video) == GST_VIDEO_FORMAT_I420) {
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      const std::optional<int> number =
          countedNumberOfLuma(map.data + GST_VIDEO_INFO_PLANE_OFFSET(&video, 0),
                              GST_VIDEO_INFO_PLANE_STRIDE(&video, 0), GST_VIDEO_INFO_WIDTH(&video),
                              GST_VIDEO_INFO_HEIGHT(&video));
      picture.number = number.value_or(-1);
      gst_buffer_unmap(buffer, &map);
    }
  }
  if (caps) gst_caps_unref(caps);
  // Decoding the number is done before locking, which keeps the other probes and the test's reads
  // from waiting on it.
  std::lock_guard<std::mutex> lock(taken.mutex);
  if (!held(taken)) taken.pictures.push_back(picture);
  return GST_PAD_PROBE_OK;
}

// Buffer probe on the sound hand-off. A buffer that can't be mapped is left out altogether, unlike
// a picture.
GstPadProbeReturn takeSound(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& taken = **static_cast<std::shared_ptr<FileRig::Taken>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const Times times = timesOf(pad, buffer);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  // The mixer's format: 48 kHz stereo 32-bit float.
  const auto* frames = reinterpret_cast<const float*>(map.data);
  // A stereo frame is 8 bytes, so a buffer of 8192 bytes counts as 1024 samples per channel.
  const size_t count = map.size / (2 * sizeof(float));
  {
    std::lock_guard<std::mutex> lock(taken.mutex);
    if (!held(taken)) {
      // Must come before the samples are appended: the size at this point is the index of this
      // buffer's first sample.
      taken.sounds.push_back({times.runningNs, times.streamNs, taken.samples.size(), count});
      // The channels are interleaved, so the left one sits at the even indices.
      for (size_t i = 0; i < count; ++i) taken.samples.push_back(frames[2 * i]);
    }
  }
  gst_buffer_unmap(buffer, &map);
  return GST_PAD_PROBE_OK;
}

// Installed on both hand-offs, so one flush or end that reaches both adds two to `breaks`. Flush
// starts are not counted.
GstPadProbeReturn takeBreak(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& taken = **static_cast<std::shared_ptr<FileRig::Taken>*>(data);
  const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
  if (type == GST_EVENT_FLUSH_STOP || type == GST_EVENT_EOS) {
    std::lock_guard<std::mutex> lock(taken.mutex);
    ++taken.breaks;
    gchar* name = gst_object_get_name(GST_OBJECT_PARENT(pad));
    // Only the picture hand-off notes its position, since the entry is a count of pictures.
    if (type == GST_EVENT_FLUSH_STOP && g_strcmp0(name, "handoff") == 0) {
      taken.pictureFlushes.push_back(taken.pictures.size());
    }
    g_free(name);
  }
  return GST_PAD_PROBE_OK;
}

// On one of the join's source pads: counts its passes by their segments'
// running time from the app's last seek (its flush begins them anew), and
// holds the one the rig asked for until it is let go. A flush lets a held
// pass go as it lets a blocked push go: the app's seek waits for it.
struct PassHold {
  std::shared_ptr<FileRig::Taken> taken;
  // Under the taken's lock: pushes and flushes come from different threads.
  int passes = 0;
  // No real base equals NONE, so the first segment after a reset counts as a pass even when its
  // base is 0.
  uint64_t lastBase = GST_CLOCK_TIME_NONE;
  bool flushing = false;
};

// Returning from this probe is what lets the segment through, so waiting inside it stalls that
// stream with the segment not yet delivered.
GstPadProbeReturn holdPass(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& hold = *static_cast<PassHold*>(data);
  FileRig::Taken& taken = *hold.taken;
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  std::unique_lock<std::mutex> lock(taken.mutex);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_START:
      // Comes on another thread while the streaming thread waits below; the wait has released the
      // mutex, so this can take it and wake the waiter.
      hold.flushing = true;
      taken.changed.notify_all();
      return GST_PAD_PROBE_OK;
    case GST_EVENT_FLUSH_STOP:
      hold.flushing = false;
      hold.passes = 0;
      hold.lastBase = GST_CLOCK_TIME_NONE;
      return GST_PAD_PROBE_OK;
    case GST_EVENT_SEGMENT:
      break;
    default:
      return GST_PAD_PROBE_OK;
  }
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  // A segment repeated with the same base belongs to the pass already counted.
  if (segment->base == hold.lastBase) return GST_PAD_PROBE_OK;
  hold.lastBase = segment->base;
  // Compares the pass's number, then counts it. With holdAtPass 1 and segments of base 0, 0 and 4
  // s, the first is pass 0 and goes on, the second is ignored, and the third is pass 1 and is
  // held.
  if (hold.passes++ != taken.holdAtPass) return GST_PAD_PROBE_OK;
  ++taken.holding;
  taken.changed.notify_all();
  // Bounded: a test that never lets go fails rather than hangs.
  if (!taken.changed.wait_for(lock, std::chrono::seconds(120),
                              [&] { return taken.letGo || hold.flushing; })) {
    ADD_FAILURE() << "the rig held a pass for two minutes";
  }
  --taken.holding;
  return GST_PAD_PROBE_OK;
}

// Arms the hold once the element named "pass-join" is added to the pipeline. The connection must
// be made before that, because the signal reports only later additions.
void holdPasses(GstElement* pipeline, const std::shared_ptr<FileRig::Taken>& taken) {
  g_signal_connect_data(
      pipeline, "element-added",
      G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
        const auto& taken = *static_cast<std::shared_ptr<FileRig::Taken>*>(data);
        gchar* name = gst_element_get_name(element);
        const bool join = g_strcmp0(name, "pass-join") == 0;
        g_free(name);
        if (!join) return;
        for (const PassJoin::Stream stream : {PassJoin::kVideo, PassJoin::kAudio}) {
          GstPad* pad = gst_element_get_static_pad(element, PassJoin::srcPadName(stream));
          // Each pad gets its own PassHold, as video and audio count their passes separately. The
          // probe owns it and deletes it when the probe goes away.
          gst_pad_add_probe(pad,
                            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                         GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                            holdPass,
                            new PassHold{taken}, [](gpointer hold) {
                              delete static_cast<PassHold*>(hold);
                            });
          gst_object_unref(pad);
        }
      }),
      new std::shared_ptr<FileRig::Taken>(taken),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FileRig::Taken>*>(data); },
      static_cast<GConnectFlags>(0));
}

// Probes the hand-off named `sink` as it is added to the pipeline, before
// anything flows.
void watch(GstElement* pipeline, const char* sink, GstPadProbeCallback callback,
           const std::shared_ptr<FileRig::Taken>& taken) {
  // Owns copies of its values, because the signal handler outlives the call to watch().
  struct Watch {
    std::string sink;
    GstPadProbeCallback callback;
    std::shared_ptr<FileRig::Taken> taken;
  };
  g_signal_connect_data(
      pipeline, "element-added",
      G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
        const auto& watch = *static_cast<Watch*>(data);
        gchar* name = gst_element_get_name(element);
        const bool named = watch.sink == name;
        g_free(name);
        if (!named) return;
        GstPad* pad = gst_element_get_static_pad(element, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, watch.callback,
                          new std::shared_ptr<FileRig::Taken>(watch.taken), [](gpointer taken) {
                            delete static_cast<std::shared_ptr<FileRig::Taken>*>(taken);
                          });
        // Flush events are not part of GStreamer's downstream event mask and have to be asked for
        // by name; without that flag takeBreak would see ends only.
        constexpr auto kEvents = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                                              GST_PAD_PROBE_TYPE_EVENT_FLUSH);
        gst_pad_add_probe(
            pad, kEvents, takeBreak, new std::shared_ptr<FileRig::Taken>(watch.taken), [](gpointer taken) {
              delete static_cast<std::shared_ptr<FileRig::Taken>*>(taken);
            });
        gst_object_unref(pad);
      }),
      new Watch{sink, callback, taken},
      [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
      static_cast<GConnectFlags>(0));
}

// Makes a sink take buffers on arrival instead of waiting for the clock. A name that isn't in the
// pipeline is passed over.
void unpace(GstElement* pipeline, const char* sink) {
  if (GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), sink)) {
    g_object_set(element, "sync", FALSE, nullptr);
    gst_object_unref(element);
  }
}

}  // namespace

FileRig::FileRig(Options options) : taken_(std::make_shared<Taken>()) {
  InputSource source;
  source.kind = InputSource::kFile;
  source.file.path = options.path;
  source.file.inMs = options.inMs;
  source.file.outMs = options.outMs;
  source.file.loop = options.loop;
  source.file.paused = options.paused;
  input_ = std::make_unique<InputPipeline>("f", std::move(source), *findCompositionBackend("cpu"),
                                           gstreamer(), surfaces_, frames_, sound_);
  InputPipeline::Events events;
  events.failed = [](const std::string& message) { ADD_FAILURE() << message; };
  events.fileEnded = [this] { ++ends_; };
  GstElement* pipeline = input_->pipeline->pipeline;
  // Both watches go on before start(), since a sink added earlier than its handler would never be
  // probed.
  watch(pipeline, "handoff", takePicture, taken_);
  watch(pipeline, "audio-handoff", takeSound, taken_);
  if (options.holdAtPass >= 0) {
    taken_->holdAtPass = options.holdAtPass;
    holdPasses(pipeline, taken_);
  }
  {
    // What flows while the pipeline starts is judged too: a rig that learnt
    // of the hold only once started took a trimmed file's first sound.
    std::lock_guard<std::mutex> lock(taken_->mutex);
    taken_->input = input_.get();
  }
  PipelineError error;
  if (!input_->start({}, std::move(events), error)) {
    ADD_FAILURE() << "the file's pipeline did not start: " << error.message;
    return;
  }
  // The sinks are looked up by name, which finds only elements already in the pipeline, so this
  // follows start().
  if (!options.paced) {
    unpace(pipeline, "handoff");
    unpace(pipeline, "audio-handoff");
  }
}

FileRig::~FileRig() {
  // A streaming thread may be waiting in holdPass, and its pad can't be shut down until that probe
  // returns.
  letGo();
  if (input_) input_->stop("test done");
  settleTeardowns();
  std::lock_guard<std::mutex> lock(taken_->mutex);
  // Probes may keep Taken alive beyond the rig, while `input_` is destroyed right after this body;
  // clearing the pointer under the lock keeps held() from reading it afterwards.
  taken_->input = nullptr;
}

bool FileRig::until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  return pumpUntil(condition, bound);
}

std::vector<FileRig::Picture> FileRig::pictures() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->pictures;
}

// Read this before samples() while the file plays: the samples fetched later then cover every
// index given here. The other way round, the newest Sound may point past the end.
std::vector<FileRig::Sound> FileRig::sounds() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->sounds;
}

std::vector<float> FileRig::samples() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->samples;
}

std::vector<int16_t> FileRig::samples16() const {
  std::vector<int16_t> out;
  std::lock_guard<std::mutex> lock(taken_->mutex);
  out.reserve(taken_->samples.size());
  for (const float sample : taken_->samples) {
    // Clamping keeps loud samples from wrapping: 1.5 becomes 32767 and -1 becomes -32767, while
    // 0.5 gives 16383.5 and rounds to 16384.
    out.push_back(static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
  }
  return out;
}

// Counts without copying the list, which suits a condition polled by until().
size_t FileRig::pictureCount() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->pictures.size();
}

size_t FileRig::sampleCount() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->samples.size();
}

int FileRig::breaks() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->breaks;
}

int FileRig::held() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->holding;
}

// Lasting: nothing sets the flag back, so a pass that matches later goes straight through. Calling
// it again does no harm.
void FileRig::letGo() {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  taken_->letGo = true;
  taken_->changed.notify_all();
}

PassJoin::State FileRig::joinState() const {
  EXPECT_NE(input_->fileContext->join, nullptr);
  return PassJoin::of(input_->fileContext->join).state();
}

std::vector<size_t> FileRig::pictureFlushes() const {
  std::lock_guard<std::mutex> lock(taken_->mutex);
  return taken_->pictureFlushes;
}

// -1 when the playback report has no numeric position.
int64_t FileRig::positionMs() const {
  const Json report = input_->playback();
  return report["positionMs"].is_number() ? report["positionMs"].get<int64_t>() : -1;
}

// Assumes playback at normal rate and pictures with known times, as a stream time of -1 would look
// like a new pass.
std::vector<int64_t> passBases(const std::vector<FileRig::Picture>& pictures, int64_t inNs) {
  std::vector<int64_t> bases;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (i == 0 || pictures[i].streamNs < pictures[i - 1].streamNs) {
      // Takes off how far into the pass its first picture lies. With inNs at 1 s, a first picture
      // at stream time 1.04 s and running time 2.04 s gives a base of 2 s.
      bases.push_back(pictures[i].runningNs - (pictures[i].streamNs - inNs));
    }
  }
  return bases;
}

}  // namespace tolvan::test

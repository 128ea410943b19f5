// The head of a media file, a still image or an NDI source: a decoder whose
// pads appear at run time, taken by the decoded-pad handler into a raw-video
// branch and, when the input has an audio bridge, a sound branch. A file's
// end never stops its pipeline: the ends of its streams are counted, and
// playback decides what follows. A moving-picture file's streams pass its
// join first (PassJoin.h), which cuts them to the stretch played and loops
// it. A picture is turned upright by its stream's orientation tag. A still
// image is frozen at 10 frames a second. A file head, as this builds it for
// the "cpu" backend, without the engine's joins and probes:
//
//   gst-launch-1.0 uridecodebin uri=file:///clips/a.mp4 name=src src. ! queue ! videoconvert ! video/x-raw,format=I420 ! videoflip video-direction=auto ! fakesink sync=true src. ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! queue ! fakesink sync=true
#include <memory>
#include <string>

#include "gst/UnflippedFrames.h"
#include "input/DecodedPads.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/InputPipeline.h"
#include "input/PassJoin.h"

namespace tolvan {
namespace {

constexpr int kStillRate = 10;

// Whether `message` tells that a change of `pipeline`'s state ended.
bool settlesOn(GstMessage* message, GstElement* pipeline) {
  if (GST_MESSAGE_SRC(message) != GST_OBJECT(pipeline)) return false;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ASYNC_DONE) return true;
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STATE_CHANGED) return false;
  GstState pending = GST_STATE_VOID_PENDING;
  gst_message_parse_state_changed(message, nullptr, nullptr, &pending);
  return pending == GST_STATE_VOID_PENDING;
}

// A picture whose time overlaps its segment by under a millisecond is never
// seen: containers round times to whole milliseconds, so Matroska's picture
// 59 of a 30 fps clip ends at 2000.3 ms, and a seek to 2000 ms prerolled it
// (clipped by the decoder to a sliver that starts at 2000 ms), a paused cue
// showing it in place of picture 60. Dropped before the chain.
constexpr GstClockTime kSliverNs = 1'000'000;

GstPadProbeReturn dropSlivers(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer)) {
    return GST_PAD_PROBE_OK;
  }
  if (GST_BUFFER_DURATION(buffer) < kSliverNs) return GST_PAD_PROBE_DROP;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  guint64 start = 0;
  guint64 stop = 0;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const bool inside = segment->format == GST_FORMAT_TIME &&
                      gst_segment_clip(segment, GST_FORMAT_TIME, pts,
                                       pts + GST_BUFFER_DURATION(buffer), &start, &stop);
  gst_event_unref(event);
  return inside && stop - start < kSliverNs ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void setCaps(GstElement* filter, const std::string& text) {
  GstCaps* caps = gst_caps_from_string(text.c_str());
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

}  // namespace

bool InputPipeline::buildFileHead(GstElement*& tail, PipelineError& error) {
  const bool ndi = source.kind == InputSource::kNdi;
  // NDI plays as a file that neither loops, pauses nor is trimmed.
  const FileConfig settings = ndi ? FileConfig{"", false, false, false, 0, -1} : source.file;

  auto context = std::make_shared<FileContext>();
  context->pipeline = pipeline->pipeline;
  context->audioBridge = audioBridge;
  const std::weak_ptr<bool> alive = alive_;
  // These run on streaming threads: each only posts.
  if (!ndi) {
    context->onAllEnded = [this, alive] {
      postEvent(this, alive, [this](Events&) { onFileEnded(); });
    };
    context->onCuedPicture = [this, alive] {
      postEvent(this, alive, [this](Events&) { onCuedPicture(); });
    };
  }
  context->onFirstAudio = [this, alive] {
    postEvent(this, alive, [this](Events&) { onFirstSample(); });
  };
  context->onSoundPrerolled = [this, alive] {
    postEvent(this, alive, [this](Events&) { onFileOpened(); });
  };

  // The element whose pads appear: the decodebin, or NDI's demuxer.
  GstElement* padSource = nullptr;
  if (ndi) {
    if (!buildNdiReceiver(padSource, error)) return false;
  } else {
    pipeline->setEosHandler([] {});
    pipeline->setBusObserver([this, alive](GstMessage* message) {
      if (settlesOn(message, pipeline->pipeline)) {
        postEvent(this, alive, [this](Events&) { settlePlayback(); });
      }
    });
    GError* uriError = nullptr;
    gchar* uri = gst_filename_to_uri(settings.path.c_str(), &uriError);
    if (!uri) {
      error = PipelineError{"BAD_REQUEST",
                            "Not a usable file path: " +
                                std::string(uriError ? uriError->message : settings.path),
                            "src", "", "", false};
      if (uriError) g_error_free(uriError);
      return false;
    }
    padSource = pipeline->add("uridecodebin", "src", error);
    if (padSource) g_object_set(padSource, "uri", uri, nullptr);
    g_free(uri);
    if (!padSource) return false;
  }

  GstElement* videoIn = pipeline->add("queue", "video-in", error);
  if (!videoIn) return false;
  if (!ndi && !settings.image) {
    // A media file's passes join into one stream of each kind before the
    // chains.
    PassJoin::registerElement();
    GstElement* join = pipeline->add("tolvanpassjoin", "pass-join", error, [&](GstElement* element) {
      PassJoin::of(element).setEvents({[this, alive] {
        postEvent(this, alive, [this](Events&) { onStretchWithoutPicture(); });
      }});
    });
    if (!join || !pipeline->link(join, videoIn, error, PassJoin::srcPadName(PassJoin::kVideo), "sink")) {
      return false;
    }
    context->join = GST_ELEMENT(gst_object_ref(join));
    context->videoSink = gst_element_get_static_pad(join, PassJoin::sinkPadName(PassJoin::kVideo));
  } else {
    context->videoSink = gst_element_get_static_pad(videoIn, "sink");
  }
  // Borrowed: the element holds its pad.
  gst_object_unref(context->videoSink);
  tail = videoIn;
  if (!append(tail, "videoconvert", "convert", error)) return false;
  GstElement* format = append(tail, "capsfilter", "format", error);
  if (!format) return false;
  const std::string planar = backend.upload ? "NV12" : "I420";
  const std::string withAlpha = "video/x-raw, format=(string){ " + planar + ", BGRA }";
  if (ndi) {
    setCaps(format, withAlpha);
  } else {
    // A picture with alpha is switched to withAlpha when its pad comes; an
    // opaque one stays planar (videoconvert would pick BGRA for an RGB
    // still: twice the bytes, and drawn with its alpha).
    setCaps(format, "video/x-raw, format=(string)" + planar);
    context->formatFilter = format;
    context->alphaFormatCaps = withAlpha;
  }
  if (!ndi && !settings.image) {
    GstPad* videoSink = gst_element_get_static_pad(videoIn, "sink");
    gst_pad_add_probe(videoSink, GST_PAD_PROBE_TYPE_BUFFER, dropSlivers, nullptr, nullptr);
    gst_object_unref(videoSink);
  }

  if (!ndi) {
    // A phone records upright video as sideways frames and a rotation in
    // the stream's tags. Turned here, before the processing chain, the
    // picture, its size and its placement are upright, as every player shows
    // them; without a rotation the element passes frames through untouched.
    GstElement* orient = append(tail, "videoflip", "orient", error);
    if (!orient) return false;
    gst_util_set_object_arg(G_OBJECT(orient), "video-direction", "auto");
    passUnflippedFrames(orient);
  }

  if (settings.image) {
    if (!append(tail, "imagefreeze", "freeze", error)) return false;
    GstElement* rate = append(tail, "capsfilter", "freeze-rate", error);
    if (!rate) return false;
    setCaps(rate, "video/x-raw, framerate=(fraction)" + std::to_string(kStillRate) + "/1");
  } else if (audioBridge) {
    GstElement* soundHead = buildSoundBranch(nullptr, !ndi, context, error);
    if (!soundHead) return false;
    context->audioSink = gst_element_get_static_pad(soundHead, "sink");
    // Borrowed: the element holds its pad.
    gst_object_unref(context->audioSink);
  }

  // A position cued before the pipeline was built, or trim points: nothing
  // of the file is shown until it is sought there (a trimmed clip flashed its
  // first picture before its in point; one with an out point alone played
  // its start twice, or showed a picture past its out point).
  if (cue || (!settings.image && (settings.inMs > 0 || settings.outMs >= 0))) holdForCue(*context);
  linkDecodedPadsOf(padSource, context);
  if (!ndi) watchFileDemuxer(padSource, context);
  fileContext = std::move(context);
  // The joins know the loop from the start: a file looping from its start
  // is never sought before its first end.
  planPasses();
  startPaused = settings.paused && !settings.image;
  noteStanding();
  decoder = ndi ? "ndi" : settings.image ? "image" : "file";
  return true;
}

}  // namespace tolvan

// The sound branch of an input that brings sound (a card's embedded audio, a
// media file, an NDI source): converted to the mixer's 48 kHz stereo float
// and handed to the input's audio bridge from an appsink, on the streaming
// thread. A file's or NDI source's first sound sample counts as its first
// frame, and its end is counted like the picture's. A media file's sound is
// converted first, then joined and queued. As the card head builds it:
//
//   gst-launch-1.0 audiotestsrc ! queue ! audioconvert ! audioresample ! audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! appsink sync=false async=false
#include <memory>

#include "audio/AudioBridge.h"
#include "input/DecodedPads.h"
#include "input/FileContext.h"
#include "input/FileCue.h"
#include "input/FilePosition.h"
#include "input/InputPipeline.h"
#include "input/PassJoin.h"

namespace tolvan {
namespace {

// What the "new-sample" handler works with; owned by its connection.
struct SoundHandoff {
  std::shared_ptr<AudioBridge> bridge;
  std::shared_ptr<FileContext> context;  // null for a card
};

GstFlowReturn onSoundSample(GstElement* appsink, gpointer data) {
  auto& handoff = *static_cast<SoundHandoff*>(data);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_OK;
  FileContext* context = handoff.context.get();
  // A file held for its cue is heard only from the cue's seek on.
  if (!context || handsOver(*context)) {
    handoff.bridge->push(sample, appsink);
    if (context) noteShownSample(*context, sample, false);
  }
  gst_sample_unref(sample);
  if (context && !context->firstAudioSeen.exchange(true) && context->onFirstAudio) {
    context->onFirstAudio();
  }
  return GST_FLOW_OK;
}

// A paused file's first sound stands in its sink unheard: the file opened
// all the same (one without picture is sought to its in point then).
GstFlowReturn onSoundPreroll(GstElement*, gpointer data) {
  FileContext* context = static_cast<SoundHandoff*>(data)->context.get();
  if (context && !context->soundPrerolled.exchange(true) && context->onSoundPrerolled) {
    context->onSoundPrerolled();
  }
  return GST_FLOW_OK;
}

}  // namespace

GstElement* InputPipeline::buildSoundBranch(GstElement* from, bool sync,
                                            std::shared_ptr<FileContext> context,
                                            PipelineError& error) {
  GstElement* tail = from;
  // The first element, added after `from` when given.
  auto first = [&](const char* factory, const char* name) {
    return from ? append(tail, factory, name, error) : (tail = pipeline->add(factory, name, error));
  };
  // A media file's sound is joined in the mixer's format (PassJoin.h), and
  // queued after its join, which a loop's seek never flushes.
  const bool joined = context && context->join;
  GstElement* head = joined ? first("audioconvert", "audio-convert") : first("queue", "audio-in");
  if (!head || (!joined && !append(tail, "audioconvert", "audio-convert", error)) ||
      !append(tail, "audioresample", "audio-resample", error)) {
    return nullptr;
  }
  GstElement* audioCaps = append(tail, "capsfilter", "audio-caps", error);
  if (!audioCaps) return nullptr;
  GstCaps* caps = gst_caps_from_string(
      "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
      "layout=(string)interleaved");
  g_object_set(audioCaps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (joined) {
    GstElement* join = context->join;
    GstElement* audioIn = pipeline->add("queue", "audio-in", error);
    if (!audioIn ||
        !pipeline->link(tail, join, error, nullptr, PassJoin::sinkPadName(PassJoin::kAudio)) ||
        !pipeline->link(join, audioIn, error, PassJoin::srcPadName(PassJoin::kAudio), "sink")) {
      return nullptr;
    }
    tail = audioIn;
  }
  GstElement* appsink = append(tail, "appsink", "audio-handoff", error);
  if (!appsink) return nullptr;
  g_object_set(appsink, "emit-signals", TRUE, "sync", sync ? TRUE : FALSE, "async", FALSE,
               "enable-last-sample", FALSE, "qos", FALSE, nullptr);
  if (context) {
    countFileEnds(appsink, context);
    forgetPositionOnFlush(appsink, context, false);
  }
  auto* handoff = new SoundHandoff{audioBridge, std::move(context)};
  g_signal_connect_data(
      appsink, "new-sample", G_CALLBACK(onSoundSample), handoff,
      [](gpointer data, GClosure*) { delete static_cast<SoundHandoff*>(data); },
      static_cast<GConnectFlags>(0));
  if (handoff->context) {
    g_signal_connect(appsink, "new-preroll", G_CALLBACK(onSoundPreroll), handoff);
  }
  return head;
}

}  // namespace tolvan

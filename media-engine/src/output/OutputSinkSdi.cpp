// The SDI chain: the picture fitted to the mode's size and rate, packed
// 4:2:2, interlaced for "i" modes, into a DeckLink sink (or, for the test
// output, a synchronised fakesink held to what the real sink accepts), with
// the mix's sound beside it. The test output in 1080i50 with sound, for
// instance:
//   gst-launch-1.0 videotestsrc ! videorate ! video/x-raw,framerate=50/1 !
//     videoscale add-borders=true ! videoconvert !
//     video/x-raw,format=BGRA,width=1920,height=1080,pixel-aspect-ratio=1/1 !
//     videoconvert ! interlace field-pattern=1:1 top-field-first=true !
//     video/x-raw,format=UYVY,width=1920,height=1080,framerate=25/1,interlace-mode=interleaved !
//     fakesink sync=true
//   audiotestsrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=2 !
//     fakesink sync=true
#include <optional>
#include <utility>
#include <vector>

#include "output/OutputSink.h"
#include "output/OutputSinkInternal.h"
#include "output/SdiDevice.h"
#include "output/SdiModes.h"

namespace tolvan {
namespace {

using output_detail::addCapsFilter;
using output_detail::setBoolIfPresent;
using output_detail::sinkError;

constexpr const char* kNoCard =
    "No DeckLink card was found — check the card is installed and Blackmagic Desktop Video is "
    "set up";

// A capsfilter holding exactly what the sink pad template of `factoryName`
// accepts, so the test output negotiates only formats a real card takes.
// Null without that factory or template (and then the chain goes on without
// it), or with the error filled when it can't be added.
GstElement* realCardFormat(ManagedPipeline& pipeline, const char* factoryName, const char* name,
                           PipelineError& error) {
  GstElementFactory* factory = gst_element_factory_find(factoryName);
  if (!factory) return nullptr;
  GstCaps* caps = nullptr;
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item;
       item = item->next) {
    auto* pad = static_cast<GstStaticPadTemplate*>(item->data);
    if (pad->direction == GST_PAD_SINK) {
      caps = gst_static_pad_template_get_caps(pad);
      break;
    }
  }
  gst_object_unref(factory);
  return caps ? addCapsFilter(pipeline, name, caps, error) : nullptr;
}

// Which card output a DeckLink sink drives: the card's persistent id when
// it has one, else its device number.
void selectCardOutput(GstElement* sink, const SdiDevice& device) {
  if (device.persistentId >= 0 && capture::hasProperty(sink, "persistent-id")) {
    g_object_set(sink, "persistent-id", static_cast<gint64>(device.persistentId), nullptr);
  } else if (capture::hasProperty(sink, "device-number")) {
    g_object_set(sink, "device-number", static_cast<gint>(device.deviceNumber), nullptr);
  }
}

// The frame rate a card runs at: an interlaced mode's rate is its field
// rate, two fields a frame.
std::pair<int, int> cardFrameRate(const SdiMode& mode) {
  if (!mode.interlaced) return {mode.fpsNum, mode.fpsDen};
  if (mode.fpsNum % 2 == 0) return {mode.fpsNum / 2, mode.fpsDen};
  return {mode.fpsNum, mode.fpsDen * 2};
}

}  // namespace

GstElement* OutputSink::fitFrames(GstElement* from, int width, int height, int fpsNum, int fpsDen,
                                  const std::string& prefix, PipelineError& error) {
  const auto name = [&prefix](const char* suffix) { return prefix + "-" + suffix; };
  const auto target = [&](const char* memory) {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                        G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    if (memory) gst_caps_set_features(caps, 0, gst_caps_features_new(memory, nullptr));
    return caps;
  };

  GstElement* rate = pipeline_->add("videorate", name("rate").c_str(), error);
  if (!rate) return nullptr;
  GstCaps* rateCaps =
      gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, fpsNum, fpsDen, nullptr);
  if (backend_.memory) {
    gst_caps_set_features(rateCaps, 0, gst_caps_features_new(backend_.memory, nullptr));
  }
  GstElement* last = addCapsFilter(*pipeline_, name("rate-caps").c_str(), rateCaps, error);
  if (!last || !pipeline_->link(from, rate, error) || !pipeline_->link(rate, last, error)) {
    return nullptr;
  }

  if (backend_.memory) {
    if (backend_.scaler && backend_.gpuFit && backend_.download) {
      // Scaled where the pictures are; only the fitted picture comes down.
      GstElement* scale = pipeline_->add(backend_.scaler, name("scale").c_str(), error);
      if (!scale) return nullptr;
      setBoolIfPresent(scale, "add-borders", true);
      GstElement* gpuCaps =
          addCapsFilter(*pipeline_, name("gpu-caps").c_str(), target(backend_.memory), error);
      GstElement* download =
          gpuCaps ? pipeline_->add(backend_.download, name("download").c_str(), error) : nullptr;
      GstElement* caps =
          download ? addCapsFilter(*pipeline_, name("caps").c_str(), target(nullptr), error)
                   : nullptr;
      if (!caps || !pipeline_->link(last, scale, error) ||
          !pipeline_->link(scale, gpuCaps, error) || !pipeline_->link(gpuCaps, download, error) ||
          !pipeline_->link(download, caps, error)) {
        return nullptr;
      }
      return caps;
    }
    if (backend_.download) {
      GstElement* download = pipeline_->add(backend_.download, name("download").c_str(), error);
      if (!download || !pipeline_->link(last, download, error)) return nullptr;
      last = download;
    }
  }

  GstElement* scale = pipeline_->add("videoscale", name("scale").c_str(), error);
  if (!scale) return nullptr;
  g_object_set(scale, "add-borders", TRUE, nullptr);
  GstElement* convert = pipeline_->add("videoconvert", name("convert").c_str(), error);
  GstElement* caps =
      convert ? addCapsFilter(*pipeline_, name("caps").c_str(), target(nullptr), error) : nullptr;
  if (!caps || !pipeline_->link(last, scale, error) || !pipeline_->link(scale, convert, error) ||
      !pipeline_->link(convert, caps, error)) {
    return nullptr;
  }
  return caps;
}

bool OutputSink::buildSdi(GstElement* head, PipelineError& error) {
  const std::optional<SdiMode> mode = sdiMode(spec_.sdiMode);
  if (!mode) {
    error = sinkError("BAD_REQUEST", "SDI has no mode \"" + spec_.sdiMode + "\"");
    return false;
  }
  const std::vector<SdiDevice> devices = sdiOutputs_ ? *sdiOutputs_ : listSdiOutputs();
  const SdiDevice* device = nullptr;
  for (const SdiDevice& listed : devices) {
    if (listed.id == spec_.deviceId) device = &listed;
  }
  if (!device) {
    const std::string& label = spec_.deviceName.empty() ? spec_.deviceId : spec_.deviceName;
    error = sinkError("DEVICE_NOT_FOUND",
                      devices.empty() ? kNoCard : "\"" + label + "\" isn't connected");
    return false;
  }

  GstElement* fitted =
      fitFrames(head, mode->width, mode->height, mode->fpsNum, mode->fpsDen, "sdi", error);
  GstElement* uyvy = fitted ? pipeline_->add("videoconvert", "sdi-uyvy", error) : nullptr;
  if (!uyvy || !pipeline_->link(fitted, uyvy, error)) return false;
  GstElement* last = uyvy;
  if (mode->interlaced) {
    // One field from each progressive picture at the field rate.
    GstElement* interlace = pipeline_->add("interlace", "sdi-interlace", error);
    if (!interlace) return false;
    gst_util_set_object_arg(G_OBJECT(interlace), "field-pattern", "1:1");
    g_object_set(interlace, "top-field-first", TRUE, nullptr);
    if (!pipeline_->link(last, interlace, error)) return false;
    last = interlace;
  }
  const auto [frameNum, frameDen] = cardFrameRate(*mode);
  GstElement* cardCaps = addCapsFilter(
      *pipeline_, "sdi-card-caps",
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "UYVY", "width", G_TYPE_INT,
                          mode->width, "height", G_TYPE_INT, mode->height, "framerate",
                          GST_TYPE_FRACTION, frameNum, frameDen, "interlace-mode", G_TYPE_STRING,
                          mode->interlaced ? "interleaved" : "progressive", nullptr),
      error);
  GstElement* sink =
      cardCaps ? pipeline_->add(device->fake ? "fakesink" : "decklinkvideosink", "sink", error)
               : nullptr;
  if (!sink) return false;
  if (device->fake) {
    g_object_set(sink, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
  } else {
    // Before linking: the sink offers only the caps of the mode it is set
    // to. The mode names are its own mode nicks.
    gst_util_set_object_arg(G_OBJECT(sink), "mode", mode->nick.c_str());
    selectCardOutput(sink, *device);
  }
  if (!pipeline_->link(last, cardCaps, error)) return false;
  last = cardCaps;
  if (device->fake) {
    GstElement* real = realCardFormat(*pipeline_, "decklinkvideosink", "sdi-real-card", error);
    if (real) {
      if (!pipeline_->link(last, real, error)) return false;
      last = real;
    }
  }
  if (!pipeline_->link(last, sink, error)) return false;
  sinkName_ = device->fake ? "fakesink" : "decklinkvideosink";
  pipeline_->measureAt(sink, "output", false, false);
  gst_object_replace(reinterpret_cast<GstObject**>(&sdiVideoSink_), GST_OBJECT(sink));
  if (!spec_.withAudio) return true;

  GstElement* src = addAppsrc("audio-src", error);
  GstElement* queue = src ? pipeline_->add("queue", "audio-queue", error) : nullptr;
  GstElement* convert = queue ? pipeline_->add("audioconvert", "audio-convert", error) : nullptr;
  GstElement* resample =
      convert ? pipeline_->add("audioresample", "audio-resample", error) : nullptr;
  GstElement* soundCaps =
      resample ? addCapsFilter(*pipeline_, "audio-caps",
                               gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, 48000,
                                                   "channels", G_TYPE_INT, 2, nullptr),
                               error)
               : nullptr;
  GstElement* soundSink =
      soundCaps
          ? pipeline_->add(device->fake ? "fakesink" : "decklinkaudiosink", "audio-sink", error)
          : nullptr;
  if (!soundSink || !pipeline_->link(src, queue, error) ||
      !pipeline_->link(queue, convert, error) || !pipeline_->link(convert, resample, error) ||
      !pipeline_->link(resample, soundCaps, error)) {
    return false;
  }
  last = soundCaps;
  if (device->fake) {
    g_object_set(soundSink, "sync", TRUE, "enable-last-sample", FALSE, nullptr);
    GstElement* real =
        realCardFormat(*pipeline_, "decklinkaudiosink", "sdi-real-card-audio", error);
    if (real) {
      if (!pipeline_->link(last, real, error)) return false;
      last = real;
    }
  } else {
    selectCardOutput(soundSink, *device);
  }
  if (!pipeline_->link(last, soundSink, error)) return false;
  keepStream(audioStream_, src);
  gst_object_replace(reinterpret_cast<GstObject**>(&sdiAudioSink_), GST_OBJECT(soundSink));
  return true;
}

}  // namespace tolvan

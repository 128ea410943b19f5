/*
 * Simulates capture hardware with GStreamer's test sources: a card with format detection and
 * sound, two working cameras and one that can't start. The devices are a fixed list that doesn't
 * depend on what the device monitor finds. The card's format and signal live in one process-wide
 * object. A head built for the card takes its caps from there and has probes that read the signal
 * flag, and controlTestCapture changes both while pipelines run. A head joins the card's list when
 * its signal watch is called, which is how control calls reach its filter and callback.
 */
#include "capture/TestCaptureBackend.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "gst/GStreamerRuntime.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {
namespace {

constexpr const char* kCardId = "test:card-1";
constexpr const char* kBrokenCameraId = "test:camera-broken";
// Opaque, red 30, green 80, blue 160: the card's picture is never mistaken
// for a camera's.
constexpr guint kCardBackground = 0xFF1E50A0u;

// The simulated card: its format and the running heads' caps filters with
// their signal callbacks under the mutex; the signal flag outside it, read
// by the heads' streaming threads.
struct TestCard {
  struct Entry {
    // The reference keeps the filter valid even after its pipeline is gone, until prune or the
    // destructor releases it.
    GstElement* caps;  // held
    std::function<void(bool)> callback;
  };

  ~TestCard() {
    for (Entry& entry : entries) gst_object_unref(entry.caps);
  }

  // Forgets heads whose pipeline dropped them; the mutex is held.
  void prune() {
    std::erase_if(entries, [](Entry& entry) {
      // An element taken out of its bin has no parent, which is the sign that the pipeline dropped
      // it. gst_object_get_parent returns a new reference, so a parent that is found must be
      // released again.
      GstObject* parent = gst_object_get_parent(GST_OBJECT(entry.caps));
      if (parent) {
        gst_object_unref(parent);
        return false;
      }
      gst_object_unref(entry.caps);
      return true;
    });
  }

  std::mutex mutex;
  std::atomic<bool> signal{true};
  TestCaptureFormat format;
  std::vector<Entry> entries;
};

// Created on first use and kept until the program ends, so the address of its signal flag stays
// valid for the pad probes that hold it.
TestCard& card() {
  static TestCard instance;
  return instance;
}

// The scan is part of the caps as "interleaved" or "progressive", so a change from 1080i to 1080p
// at the same size and rate still gives different caps.
GstCaps* cardCaps(const TestCaptureFormat& format) {
  return gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "UYVY", "width", G_TYPE_INT, format.width, "height",
      G_TYPE_INT, format.height, "framerate", GST_TYPE_FRACTION, format.rateNumerator,
      format.rateDenominator, "interlace-mode", G_TYPE_STRING,
      format.interlaced ? "interleaved" : "progressive", "pixel-aspect-ratio", GST_TYPE_FRACTION,
      1, 1, nullptr);
}

// Takes over the caller's reference to the caps, so each call needs caps of its own.
void setCaps(GstElement* filter, GstCaps* caps) {
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
}

// While the card has no signal, neither its picture nor its sound leaves.
GstPadProbeReturn dropWithoutSignal(GstPad*, GstPadProbeInfo*, gpointer signal) {
  // Runs for each buffer on a streaming thread, so it reads an atomic instead of taking the mutex.
  // Relaxed order is enough because the flag doesn't announce any other data.
  return static_cast<std::atomic<bool>*>(signal)->load(std::memory_order_relaxed)
             ? GST_PAD_PROBE_OK
             : GST_PAD_PROBE_DROP;
}

void addSignalProbe(GstElement* element) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  // The mask covers buffers and buffer lists only. Events such as caps and end-of-stream still
  // pass while the signal is off, so the stream goes on when it returns.
  gst_pad_add_probe(pad,
                    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                 GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    dropWithoutSignal, &card().signal, nullptr);
  gst_object_unref(pad);
}

CameraMode cameraMode() {
  CameraMode mode;
  mode.format = "NV12";
  mode.width = 320;
  mode.height = 180;
  mode.rateNumerator = 30;
  mode.rateDenominator = 1;
  return mode;
}

// Fills the fields all simulated devices share; modes, connections and sound keep their defaults
// until enumerate sets them.
CaptureDevice simulated(const char* id, const char* name, const char* kind) {
  CaptureDevice device;
  device.id = id;
  device.name = name;
  device.backend = "test";
  device.api = "test";
  device.kind = kind;
  return device;
}

bool buildCard(ManagedPipeline& pipeline, const CaptureOptions& options, CaptureHead& head,
               PipelineError& error) {
  GstElement* src = pipeline.add("videotestsrc", "src", error);
  if (!src) return false;
  GstElement* filter = pipeline.add("capsfilter", "test-caps", error);
  if (!filter) return false;
  g_object_set(src, "is-live", TRUE, "background-color", kCardBackground, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "pattern", "ball");
  {
    // The lock covers reading the format, which controlTestCapture may be writing from another
    // thread.
    TestCard& simulatedCard = card();
    std::lock_guard<std::mutex> lock(simulatedCard.mutex);
    setCaps(filter, cardCaps(simulatedCard.format));
  }
  if (!pipeline.link(src, filter, error)) return false;
  addSignalProbe(filter);
  head.video = filter;

  // The watch may be called after the build has returned, so it keeps the filter alive itself. A
  // shared_ptr is used because std::function copies its lambda, and the copies then share one
  // reference.
  std::shared_ptr<GstElement> held(GST_ELEMENT(gst_object_ref(filter)), gst_object_unref);
  head.signalWatch = [held](std::function<void(bool)> callback) {
    TestCard& simulatedCard = card();
    std::lock_guard<std::mutex> lock(simulatedCard.mutex);
    // Pruning on each registration keeps the list from growing as heads come and go.
    simulatedCard.prune();
    simulatedCard.entries.push_back(
        {GST_ELEMENT(gst_object_ref(held.get())), std::move(callback)});
  };

  if (options.embeddedAudio) {
    GstElement* audio = pipeline.add("audiotestsrc", "audio-src", error);
    if (!audio) return false;
    // The variable arguments must be doubles for these two properties; an integer literal such as
    // 1000 would be read wrongly.
    g_object_set(audio, "is-live", TRUE, "freq", 1000.0, "volume", 0.5, nullptr);
    // The sound has a probe of its own on the same flag, so it stops and returns together with the
    // picture.
    addSignalProbe(audio);
    head.audio = audio;
  }
  return true;
}

bool buildCamera(ManagedPipeline& pipeline, const CaptureDevice& device, const CameraMode* mode,
                 CaptureHead& head, PipelineError& error) {
  if (!mode) {
    error = PipelineError{"BAD_REQUEST", "\"" + device.name + "\" can't be opened without a mode",
                          "src", "", "", false};
    return false;
  }
  GstElement* src = pipeline.add("videotestsrc", "src", error);
  if (!src) return false;
  GstElement* filter = pipeline.add("capsfilter", "test-caps", error);
  if (!filter) return false;
  g_object_set(src, "is-live", TRUE, nullptr);
  // The two cameras have the same name and mode, so the colour of the picture shows which one was
  // opened.
  gst_util_set_object_arg(G_OBJECT(src), "pattern",
                          device.id == "test:camera-a" ? "red" : "green");
  setCaps(filter, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING,
                                      mode->format.c_str(), "width", G_TYPE_INT, mode->width,
                                      "height", G_TYPE_INT, mode->height, "framerate",
                                      GST_TYPE_FRACTION, mode->rateNumerator,
                                      mode->rateDenominator, nullptr));
  if (!pipeline.link(src, filter, error)) return false;
  head.video = filter;
  return true;
}

// Builds; its pipeline fails to start because the file isn't there.
bool buildBrokenCamera(ManagedPipeline& pipeline, CaptureHead& head, PipelineError& error) {
  GstElement* src = pipeline.add("filesrc", "src", error);
  if (!src) return false;
  GstElement* filter = pipeline.add("capsfilter", "test-caps", error);
  if (!filter) return false;
  // Setting a location doesn't open the file; that happens when the element starts. The build
  // therefore succeeds, and the failure comes later as it would from a device that was unplugged.
  g_object_set(src, "location", "tolvan-test-camera-that-is-not-there.raw", nullptr);
  if (!pipeline.link(src, filter, error)) return false;
  head.video = filter;
  return true;
}

}  // namespace

bool TestCaptureBackend::available(const GStreamerRuntime& runtime, std::string& reason) const {
  if (runtime.hasElement("videotestsrc") && runtime.hasElement("audiotestsrc")) return true;
  reason = "videotestsrc/audiotestsrc missing";
  return false;
}

// Real devices are never taken from other backends; the simulated ones come from enumerate alone.
bool TestCaptureBackend::claims(GstDevice*) const { return false; }

std::vector<CaptureDevice> TestCaptureBackend::enumerate(const GStreamerRuntime&,
                                                         const std::vector<GstDevice*>&,
                                                         const DeviceScan&) const {
  std::vector<CaptureDevice> devices;
  // The card is filled in through this reference before the next push_back, which may move the
  // vector's storage and leave the reference dangling.
  CaptureDevice& card = devices.emplace_back(simulated(kCardId, "Test Capture Card", "card"));
  card.vendor = "Tolvan";
  card.model = "Simulated SDI card";
  card.formatDetection = true;
  card.embeddedAudioChannels = 2;
  card.connections = {"auto", "sdi", "hdmi"};
  devices.push_back(simulated("test:camera-a", "Test Camera", "camera"));
  // Same name as the camera before it but another id, so only the id tells the two apart.
  devices.push_back(simulated("test:camera-b", "Test Camera", "camera"));
  devices.push_back(simulated(kBrokenCameraId, "Test Broken Camera", "camera"));
  for (CaptureDevice& device : devices) {
    // The card gets no mode, since it is opened in whatever format its simulated signal has.
    if (device.kind == "camera") device.modes = {cameraMode()};
  }
  return devices;
}

bool TestCaptureBackend::build(ManagedPipeline& pipeline, const GStreamerRuntime&,
                               const CaptureDevice& device, const CameraMode* mode,
                               const CaptureOptions& options, CaptureHead& head,
                               PipelineError& error) const {
  if (device.id == kCardId) return buildCard(pipeline, options, head, error);
  if (device.id == "test:camera-a" || device.id == "test:camera-b") {
    return buildCamera(pipeline, device, mode, head, error);
  }
  if (device.id == kBrokenCameraId) return buildBrokenCamera(pipeline, head, error);
  error = PipelineError{"NOT_FOUND", "No simulated card " + device.id, "src", "", "", false};
  return false;
}

std::unique_ptr<CaptureBackend> makeTestCaptureBackend() {
  return std::make_unique<TestCaptureBackend>();
}

// Changes the card's format, its signal or both; an empty optional leaves that part as it is. An
// unknown id fails before anything is changed. The format is applied first, so with both given,
// callbacks run when the filters already have the new caps.
bool controlTestCapture(const std::string& deviceId, std::optional<bool> signal,
                        std::optional<TestCaptureFormat> format, std::string& error) {
  if (deviceId != kCardId) {
    error = "No simulated card " + deviceId;
    return false;
  }
  TestCard& simulatedCard = card();
  std::vector<std::function<void(bool)>> toTell;
  {
    std::lock_guard<std::mutex> lock(simulatedCard.mutex);
    simulatedCard.prune();
    if (format) {
      simulatedCard.format = *format;
      for (const TestCard::Entry& entry : simulatedCard.entries) {
        // New caps are made for each filter because setCaps releases the ones it is given.
        setCaps(entry.caps, cardCaps(*format));
      }
    }
    // exchange returns the old value, so callbacks are only collected on a real change: switching
    // from true to false tells the heads once, and a second false tells nobody.
    if (signal && simulatedCard.signal.exchange(*signal) != *signal) {
      for (const TestCard::Entry& entry : simulatedCard.entries) toTell.push_back(entry.callback);
    }
  }
  // Outside the lock: a callback may control the card again.
  for (const auto& callback : toTell) callback(*signal);
  return true;
}

}  // namespace tolvan

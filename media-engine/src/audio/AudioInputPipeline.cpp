/*
 * Builds and runs the capture graph of one source: device or test tone, optional fault element,
 * conversion and resampling to the mix format, level meter, then an appsink. The appsink's
 * streaming thread gives each sample to the AudioBridge and touches only a SampleHandoff, never
 * this object. Everything else comes back through the main loop: the first sample, the level
 * messages, and failures, which are merged into a single onError. Posted closures hold a weak
 * reference to alive_ and also test stopped_, so they do nothing once the object is stopped or
 * gone. start() is meant to be called once, before stop() or stopAsync().
 */
#include "audio/AudioInputPipeline.h"

#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {
namespace {

constexpr const char* kMixCaps =
    "audio/x-raw, format=F32LE, rate=48000, channels=2, layout=interleaved";
constexpr guint64 kLevelIntervalNs = 50'000'000;
constexpr int kSamplesPerBuffer = 480;  // 10 ms at 48 kHz
constexpr guint kHandoffMaxBuffers = 16;

// Destroy notify of the appsink's callbacks. The appsink owns the record, so the bridge reference
// in it lives as long as samples can still arrive.
void freeHandoff(gpointer data) {
  delete static_cast<AudioInputPipeline::SampleHandoff*>(data);
}

}  // namespace

// The pipeline name reads this->id because the parameter `id` has already been moved from; the
// member is declared before `pipeline` and so is ready by then.
AudioInputPipeline::AudioInputPipeline(std::string id, const AudioSourceSpec& spec,
                                       std::shared_ptr<AudioBridge> bridge)
    : id(std::move(id)),
      spec(spec),
      bridge(std::move(bridge)),
      pipeline(std::make_unique<ManagedPipeline>("audio:" + this->id, "audio-input",
                                                 ManagedPipeline::Callbacks{})) {}

// The flag goes false before any member is torn down, so closures already posted to the main loop
// return without touching this object.
AudioInputPipeline::~AudioInputPipeline() {
  *alive_ = false;
  events_ = Events{};
  // Then the members go: the pipeline first (its destructor brings the graph
  // to NULL within its bound), then the bridge, the source spec and the id.
}

bool AudioInputPipeline::build(PipelineError& error) {
  if (spec.kind == AudioSourceSpec::Kind::system) {
    error = PipelineError{"UNSUPPORTED", "Capturing this Mac's own sound isn't in the media engine yet",
                          "src", "", "", false};
    return false;
  }

  GstElement* src = nullptr;
  if (spec.kind == AudioSourceSpec::Kind::device) {
    // A spec without a device handle ends in the same error as a handle that yields no element.
    src = spec.device.device ? gst_device_create_element(spec.device.device, "src") : nullptr;
    if (!src) {
      error = PipelineError{"ELEMENT_MISSING",
                            "Could not create a capture element for \"" + spec.device.name + "\"",
                            "src", "", "", false};
      return false;
    }
    // The bin takes over the new element's floating reference, so `src` is borrowed from here on,
    // as are the elements that add() returns.
    gst_bin_add(GST_BIN(pipeline->pipeline), src);
  } else {
    src = pipeline->add("audiotestsrc", "src", error);
    if (!src) return false;
    // Being live paces the tone by the clock as a real device would. The appsink does not sync, so
    // a non-live source would run as fast as the processor allows and flood the bridge.
    g_object_set(src, "is-live", TRUE, "freq", spec.frequency, "volume", spec.volume,
                 "samplesperbuffer", kSamplesPerBuffer, nullptr);
  }

  GstElement* head = src;
  if (spec.kind == AudioSourceSpec::Kind::testTone && spec.errorAfterBuffers > 0) {
    GstElement* fault = pipeline->add("identity", "fault", error);
    if (!fault || !pipeline->link(src, fault, error)) return false;
    // The identity element passes buffers through and then posts an error after the given number,
    // which makes a test tone fail on demand through the same error path as a device.
    g_object_set(fault, "error-after", spec.errorAfterBuffers, nullptr);
    head = fault;
  }

  GstElement* convert = pipeline->add("audioconvert", "convert", error);
  if (!convert) return false;
  GstElement* resample = pipeline->add("audioresample", "resample", error);
  if (!resample) return false;
  GstElement* capsfilter = pipeline->add("capsfilter", "caps", error);
  if (!capsfilter) return false;
  GstElement* level = pipeline->add("level", "level", error);
  if (!level) return false;
  GstElement* handoff = pipeline->add("appsink", "handoff", error);
  if (!handoff) return false;

  GstCaps* caps = gst_caps_from_string(kMixCaps);
  g_object_set(capsfilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(level, "interval", kLevelIntervalNs, "post-messages", TRUE, nullptr);
  // Never blocks the capture thread: the oldest buffers go when it is full.
  // Samples arrive through the appsink's callbacks, not its signals: a signal
  // emission per buffer goes through GObject's generic marshaller.
  g_object_set(handoff, "emit-signals", FALSE, "sync", FALSE, "max-buffers", kHandoffMaxBuffers,
               "drop", TRUE, "enable-last-sample", FALSE, nullptr);

  if (!pipeline->link(head, convert, error) || !pipeline->link(convert, resample, error) ||
      !pipeline->link(resample, capsfilter, error) || !pipeline->link(capsfilter, level, error) ||
      !pipeline->link(level, handoff, error)) {
    return false;
  }

  pipeline->measureAt(handoff, "audio", false, false);

  auto* record = new SampleHandoff;
  record->bridge = bridge;
  record->pipelineElement = pipeline->pipeline;
  std::weak_ptr<bool> alive = alive_;
  // Runs on the streaming thread, so it only posts. Whether the object still exists and wants the
  // event is decided on the main loop, where stop and destruction also happen and cannot slip in
  // between the test and the call.
  record->onFirstSample = [this, alive] {
    postToMainLoop([this, alive] {
      const auto flag = alive.lock();
      if (!flag || !*flag || stopped_ || !events_.onStarted) return;
      events_.onStarted();
    });
  };
  GstAppSinkCallbacks sampleCallbacks{};
  sampleCallbacks.new_sample = onNewSample;
  gst_app_sink_set_callbacks(GST_APP_SINK(handoff), &sampleCallbacks, record, freeHandoff);
  return true;
}

// The events are stored before the graph starts, because the first sample can arrive while start()
// is still running. The pipeline's callbacks are installed only after a successful start, so a
// failed build or start is reported by the return value and `error`.
bool AudioInputPipeline::start(ManagedPipeline::Callbacks callbacks, Events events,
                               PipelineError& error) {
  events_ = std::move(events);
  pipeline->setState(PipelineState::INITIALIZING, "");
  if (!build(error)) return false;
  if (!pipeline->start(error, false)) return false;

  std::weak_ptr<bool> alive = alive_;
  // A callback may destroy this object (the owner drops a failed source), so
  // each wrapper checks the flag before raising the failure.
  auto onStateChanged = std::move(callbacks.onStateChanged);
  // The owner's own callback runs first, then STOPPED is turned into a failure. A requested stop
  // passes through here too, but stopped_ is already set by then and raiseErrorOnce ignores it.
  callbacks.onStateChanged = [this, alive, onStateChanged](PipelineState state,
                                                           PipelineState previous,
                                                           const std::string& reason) {
    if (onStateChanged) onStateChanged(state, previous, reason);
    const auto flag = alive.lock();
    if (!flag || !*flag) return;
    if (state == PipelineState::STOPPED) {
      raiseErrorOnce(reason.empty() ? "the source stopped" : reason);
    }
  };
  auto onError = std::move(callbacks.onError);
  callbacks.onError = [this, alive, onError](const PipelineError& failure) {
    if (onError) onError(failure);
    const auto flag = alive.lock();
    if (!flag || !*flag) return;
    raiseErrorOnce(failure.message);
  };
  pipeline->callbacks = std::move(callbacks);

  pipeline->setElementMessageHandler([this](GstMessage* message) {
    if (stopped_ || !events_.onLevels) return;
    const GstStructure* structure = gst_message_get_structure(message);
    if (!structure || !gst_structure_has_name(structure, "level")) return;
    AudioLevels levels;
    parseLevelMessage(message, levels);
    events_.onLevels(levels);
  });

  log::info(Subsystem::AUDIO, "Audio source " + id + " capturing on its own pipeline");
  return true;
}

// stopped_ is set before the pipeline is told to stop, so the resulting state change is not taken
// for a failure and pending events are dropped.
void AudioInputPipeline::stop(const std::string& reason) {
  stopped_ = true;
  pipeline->stop(reason);
}

void AudioInputPipeline::stopAsync(const std::string& reason, std::function<void(bool ok)> done) {
  stopped_ = true;
  pipeline->stopAsync(reason, std::move(done));
}

// One fault often shows up both as an error and as a STOPPED state; errorRaised_ lets only the
// first through. stopped_ is tested again in the posted closure, since a stop may come in between.
void AudioInputPipeline::raiseErrorOnce(const std::string& message) {
  if (stopped_ || errorRaised_) return;
  errorRaised_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Posted, so the owner hears of it after the runtime's own report.
  postToMainLoop([this, alive, message] {
    const auto flag = alive.lock();
    if (!flag || !*flag || stopped_ || !events_.onError) return;
    events_.onError(message);
  });
}

// Without a sample, as at end of stream, there is nothing to do and the flow stays OK. The bridge
// is fed before the first-sample flag is exchanged, so onStarted implies that push() has already
// been called. The pulled sample is owned here and released after the push.
GstFlowReturn AudioInputPipeline::onNewSample(GstAppSink* appsink, gpointer data) {
  auto* handoff = static_cast<SampleHandoff*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (!sample) return GST_FLOW_OK;
  handoff->bridge->push(sample, handoff->pipelineElement);
  gst_sample_unref(sample);
  if (!handoff->firstSampleSeen.exchange(true) && handoff->onFirstSample) {
    handoff->onFirstSample();
  }
  return GST_FLOW_OK;
}

}  // namespace tolvan

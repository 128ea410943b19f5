// The program pipeline's graph: the live silence that keeps both mixers
// producing, the program chain (master volume and processing, level, tap),
// the monitor chain (tap), and each source's branch (appsrc fed by its
// bridge, level, tee, one queue into each mixer).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"
#include "audio/MixerPadRelease.h"
#include "audio/ProcessorProbe.h"
#include "gst/BinRemoval.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

constexpr guint64 kMixerLatencyNs = 40'000'000;
constexpr guint64 kQueueTimeNs = 200'000'000;
constexpr guint64 kLevelIntervalNs = 50'000'000;
constexpr gint64 kAppsrcLatencyNs = 20'000'000;
constexpr uint64_t kLateThresholdNs = 60'000'000;
constexpr int kSilenceSamples = 480;  // 10 ms at 48 kHz
constexpr uint32_t kTapBuffers = 50;

void setLevelInterval(GstElement* level) {
  g_object_set(level, "interval", kLevelIntervalNs, "post-messages", TRUE, nullptr);
}

bool noPad(PipelineError& error) {
  error = PipelineError{"LINK_FAILED", "audiomixer gave no sink pad", "", "", "", false};
  return false;
}

// A request pad on `mixer` at volume 0, linked from `queue`.
bool linkIntoMixer(ManagedPipeline& pipeline, GstElement* queue, GstElement* mixer,
                   GstPad*& pad, PipelineError& error) {
  pad = gst_element_request_pad_simple(mixer, "sink_%u");
  if (!pad) return noPad(error);
  g_object_set(pad, "volume", 0.0, nullptr);
  return pipeline.linkToPad(queue, pad, error);
}

void removeFromPipeline(ManagedPipeline* pipeline, GstElement*& element) {
  if (pipeline && element) {
    // A counted queue's drops stay in the total; its entry goes with it.
    pipeline->uncountQueueDrops(element);
    removeFromRunningBin(pipeline->pipeline, element);
  }
  element = nullptr;
}

// The queue's "overrun" signal, on its streaming thread.
void onOverrun(GstElement*, gpointer counter) {
  (*static_cast<std::shared_ptr<std::atomic<int64_t>>*>(counter))->fetch_add(1);
}

void deleteCounter(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<std::atomic<int64_t>>*>(data);
}

}  // namespace

namespace mixer_detail {

void configureQueue(GstElement* queue) {
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
  g_object_set(queue, "max-size-buffers", 0u, "max-size-bytes", 0u, "max-size-time", kQueueTimeNs,
               nullptr);
}

GstElement* formatCaps(ManagedPipeline& pipeline, const char* name, PipelineError& error) {
  GstElement* filter = pipeline.add("capsfilter", name, error);
  if (!filter) return nullptr;
  GstCaps* caps = gst_caps_from_string(kMixCaps);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

std::string branchPrefix(const AudioMixer::Source& source) {
  return "src" + std::to_string(reinterpret_cast<uintptr_t>(&source)) + "-";
}

void releasePad(GstElement* element, GstPad*& pad) {
  if (element && pad) gst_element_release_request_pad(element, pad);
  dropPad(pad);
}

void dropPad(GstPad*& pad) {
  if (pad) gst_object_unref(pad);
  pad = nullptr;
}

}  // namespace mixer_detail

bool AudioMixer::buildBuses(PipelineError& error) {
  ManagedPipeline& p = *program_;

  // The live silence: each mixer always has one input that produces, so
  // both mixes run (and are timed) with no source at all.
  GstElement* silence = p.add("audiotestsrc", "silence", error);
  if (!silence) return false;
  gst_util_set_object_arg(G_OBJECT(silence), "wave", "silence");
  g_object_set(silence, "is-live", TRUE, "samplesperbuffer", kSilenceSamples, nullptr);
  GstElement* silenceCaps = formatCaps(p, "silence-caps", error);
  if (!silenceCaps) return false;
  silenceTee_ = p.add("tee", "silence-tee", error);
  if (!silenceTee_) return false;
  if (!p.link(silence, silenceCaps, error) || !p.link(silenceCaps, silenceTee_, error)) return false;

  for (Bus bus : {Bus::Program, Bus::Monitor}) {
    const std::string name = bus == Bus::Program ? "program" : "monitor";
    GstElement*& mix = bus == Bus::Program ? programMix_ : monitorMix_;
    GstPad*& silencePad = bus == Bus::Program ? programSilencePad_ : monitorSilencePad_;
    mix = p.add("audiomixer", (name + "-mix").c_str(), error);
    if (!mix) return false;
    GstElement* queue = p.add("queue", (name + "-silence-queue").c_str(), error);
    if (!queue) return false;
    g_object_set(mix, "latency", kMixerLatencyNs, nullptr);
    configureQueue(queue);
    if (!p.link(silenceTee_, queue, error)) return false;
    silencePad = gst_element_request_pad_simple(mix, "sink_%u");
    if (!silencePad) return noPad(error);
    if (!p.linkToPad(queue, silencePad, error)) return false;
  }

  // The program chain.
  GstElement* programCaps = formatCaps(p, "program-caps", error);
  if (!programCaps) return false;
  masterVolume_ = p.add("volume", "master", error);
  if (!masterVolume_) return false;
  GstElement* level = p.add("level", "program-level", error);
  if (!level) return false;
  GstElement* tee = p.add("tee", "program-tee", error);
  if (!tee) return false;
  GstElement* queue = p.add("queue", "program-queue", error);
  if (!queue) return false;
  GstElement* sink = p.add("fakesink", "program-sink", error);
  if (!sink) return false;
  GstElement* tapQueue = addTapBranch(p, "program-", programTap_, kTapBuffers, error);
  if (!tapQueue) return false;
  g_object_set(masterVolume_, "volume", masterMuted_ ? 0.0 : masterGain_, nullptr);
  GstPad* masterSrc = gst_element_get_static_pad(masterVolume_, "src");
  addProcessorProbe(masterSrc, masterProcessor_);
  gst_object_unref(masterSrc);
  setLevelInterval(level);
  g_object_set(sink, "sync", TRUE, nullptr);
  configureQueue(queue);
  if (!p.link(programMix_, programCaps, error) || !p.link(programCaps, masterVolume_, error) ||
      !p.link(masterVolume_, level, error) || !p.link(level, tee, error) ||
      !p.link(tee, queue, error) || !p.link(queue, sink, error) || !p.link(tee, tapQueue, error)) {
    return false;
  }
  p.measureAt(sink, "program", false, false);

  // The monitor chain: no volume, level or processing of its own.
  GstElement* monitorCaps = formatCaps(p, "monitor-caps", error);
  if (!monitorCaps) return false;
  GstElement* monitorTee = p.add("tee", "monitor-tee", error);
  if (!monitorTee) return false;
  GstElement* paceQueue = p.add("queue", "monitor-pace-queue", error);
  if (!paceQueue) return false;
  GstElement* pace = p.add("fakesink", "monitor-pace", error);
  if (!pace) return false;
  GstElement* monitorTapQueue = addTapBranch(p, "monitor-", monitorTap_, kTapBuffers, error);
  if (!monitorTapQueue) return false;
  g_object_set(pace, "sync", TRUE, nullptr);
  configureQueue(paceQueue);
  if (!p.link(monitorMix_, monitorCaps, error) || !p.link(monitorCaps, monitorTee, error) ||
      !p.link(monitorTee, paceQueue, error) || !p.link(paceQueue, pace, error) ||
      !p.link(monitorTee, monitorTapQueue, error)) {
    return false;
  }

  for (AuxBus& bus : auxBuses_) {
    if (bus.config.enabled && !buildAuxBus(bus, false, error)) return false;
  }
  return true;
}

bool AudioMixer::attachBranch(Source& source, bool startNow, PipelineError& error) {
  ManagedPipeline& p = *program_;
  const std::string prefix = branchPrefix(source);

  source.appsrc = p.add("appsrc", (prefix + "appsrc").c_str(), error, [](GstElement* appsrc) {
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE, "min-latency",
                 kAppsrcLatencyNs, nullptr);
  });
  if (!source.appsrc) return false;
  source.tee = p.add("tee", (prefix + "tee").c_str(), error);
  if (!source.tee) return false;
  source.levelName = prefix + "level";
  GstElement* level = p.add("level", source.levelName.c_str(), error);
  if (!level) return false;
  setLevelInterval(level);
  if (!p.link(source.appsrc, level, error) || !p.link(level, source.tee, error)) return false;
  // Processing before the level element and the tee: every mix and the
  // meter hear the processed sound.
  GstPad* appsrcPad = gst_element_get_static_pad(source.appsrc, "src");
  addProcessorProbe(appsrcPad, source.processor);
  gst_object_unref(appsrcPad);

  for (Bus bus : {Bus::Program, Bus::Monitor}) {
    const bool program = bus == Bus::Program;
    GstElement*& queue = program ? source.programQueue : source.monitorQueue;
    queue = p.add("queue", (prefix + (program ? "program" : "monitor") + "-queue").c_str(), error);
    if (!queue) return false;
    configureQueue(queue);
    if (program) {
      // Counted twice: in the pipeline's statistics and for the crackle
      // watch. The monitor queue's overruns count in neither.
      p.countQueueDrops(queue, "source:" + source.id);
      g_signal_connect_data(queue, "overrun", G_CALLBACK(onOverrun),
                            new std::shared_ptr<std::atomic<int64_t>>(source.overruns),
                            deleteCounter, static_cast<GConnectFlags>(0));
    }
    if (!p.link(source.tee, queue, error)) return false;
    double& gain = program ? source.programGain : source.monitorGain;
    gain = 0.0;
    if (!linkIntoMixer(p, queue, program ? programMix_ : monitorMix_,
                       program ? source.programPad : source.monitorPad, error)) {
      return false;
    }
  }

  for (AuxBus& bus : auxBuses_) {
    if (bus.built && !attachAuxBranch(source, bus, false, error)) return false;
  }

  if (startNow) {
    // Downstream first, the appsrc last: nothing gets data before the
    // elements after it run.
    std::vector<GstElement*> order;
    for (auto& [busId, branch] : source.auxBranches) order.push_back(branch.queue);
    order.insert(order.end(),
                 {source.programQueue, source.monitorQueue, source.tee, level, source.appsrc});
    for (GstElement* element : order) {
      if (element && !gst_element_sync_state_with_parent(element)) {
        error = PipelineError{"STATE_CHANGE_FAILED",
                              "Could not start audio source " + source.id + "'s branch",
                              GST_OBJECT_NAME(element), "", "", true};
        return false;
      }
    }
  }

  source.bridge->lateThreshold.store(kLateThresholdNs, std::memory_order_release);
  source.bridge->attach(source.appsrc, p.pipeline);
  return true;
}

void AudioMixer::detachBranch(Source& source) {
  source.bridge->detach();
  while (!source.auxBranches.empty()) detachAuxBranch(source, source.auxBranches.begin()->first);
  // The branch stops before its pads go: a queue that lost its mixer pad
  // while data still flowed would make the appsrc fail the whole pipeline
  // with "not linked". The pads go on their mixers' own threads, which may
  // be mixing them now.
  ManagedPipeline* p = program_.get();
  for (GstElement** element :
       {&source.appsrc, &source.tee, &source.programQueue, &source.monitorQueue}) {
    removeFromPipeline(p, *element);
  }
  releaseBetweenMixes(programMix_, source.programPad);
  releaseBetweenMixes(monitorMix_, source.monitorPad);
  if (!source.levelName.empty() && p) removeElement(source.levelName);
  source.branchAttached = false;
  source.programGain = source.monitorGain = 0.0;
}

void AudioMixer::removeElement(const std::string& name) {
  if (!program_) return;
  GstElement* element = gst_bin_get_by_name(GST_BIN(program_->pipeline), name.c_str());
  if (!element) return;
  program_->uncountQueueDrops(element);
  removeFromRunningBin(program_->pipeline, element);
  gst_object_unref(element);
}

}  // namespace tolvan

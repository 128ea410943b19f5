// The aux buses: the bus list and its checks, the taps consumers take, and
// each bus's graph in the program pipeline with every source's branch into
// it.
//
// A bus's elements are named "bus-" + id + ":" + what they are. No bus id
// holds ":", so the names of two buses never meet (with "-" as separator,
// buses "a" and "a-tap" would both make "bus-a-tap-queue").
//
//   gst-launch-1.0 audiotestsrc wave=silence is-live=true samplesperbuffer=480 !
//     audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! tee name=s
//     s. ! queue ! audiomixer name=m latency=40000000 start-time-selection=first !
//       audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! volume !
//       level interval=50000000 ! tee name=t t. ! queue ! fakesink sync=true async=false
//       t. ! queue max-size-buffers=50 leaky=downstream ! appsink
//     audiotestsrc is-live=true ! audio/x-raw,format=F32LE,rate=48000,channels=2 ! queue ! m.
#include <algorithm>
#include <utility>

#include "audio/AudioMixer.h"
#include "audio/AudioMixerInternal.h"
#include "audio/MixerPadRelease.h"
#include "core/Log.h"
#include "gst/BinRemoval.h"

namespace tolvan {

using namespace mixer_detail;

namespace {

// Nanoseconds, as GStreamer counts time: 40 ms for inputs to arrive before the bus mixer must put
// out a block.
constexpr guint64 kBusLatencyNs = 40'000'000;
// 50 ms, so each running bus posts about 20 level messages a second.
constexpr guint64 kBusLevelIntervalNs = 50'000'000;
// Counted in buffers, not time. At audiomixer's default of 10 ms per output buffer, 50 hold about
// half a second for a slow consumer.
constexpr uint32_t kBusTapBuffers = 50;

// Bus "fx" gives "bus-fx:", so its mixer is named "bus-fx:mixer". Names must be unique within the
// pipeline, and removeAuxBus finds the elements by them.
std::string busPrefix(const std::string& busId) { return "bus-" + busId + ":"; }

// What messages call a bus: its name, else its id.
std::string shownName(const AudioBusConfig& config) {
  return config.name.empty() ? config.id : config.name;
}

}  // namespace

// The length counts bytes and the reserved names match in exact case. "fx-1" passes; "a:b" is
// refused, which keeps the ":" in busPrefix unambiguous.
bool AudioMixer::validBusId(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  if (id == "master" || id == "monitor") return false;
  // Byte-wise ASCII test: the locale must not widen what a bus id may be.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ---- the bus list ---------------------------------------------------------------------

bool AudioMixer::setBuses(const std::vector<AudioBusConfig>& configs, std::string& error) {
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string& id = configs[i].id;
    if (!validBusId(id)) {
      error = "\"" + id +
              "\" isn't a valid bus id (1-32 letters, digits, - or _; not master or monitor)";
      return false;
    }
    // Compares with the earlier entries only, which finds each pair once. Unique ids are what
    // later give every bus a single position in the sort.
    for (std::size_t j = 0; j < i; ++j) {
      if (configs[j].id == id) {
        error = "Bus " + id + " is listed twice";
        return false;
      }
    }
  }
  auto requested = [&configs](const std::string& id) -> const AudioBusConfig* {
    for (const AudioBusConfig& config : configs) {
      if (config.id == id) return &config;
    }
    return nullptr;
  };
  for (const AuxBus& bus : auxBuses_) {
    const AudioBusConfig* wanted = requested(bus.config.id);
    // Only switching off or dropping an enabled bus can be refused here. One that stays enabled
    // may have consumers, as its tap and graph are left in place.
    if (bus.config.enabled && (!wanted || !wanted->enabled) && bus.tap->hasConsumers()) {
      error = shownName(bus.config) + " is in use (a stream, recording or output takes it) — "
              "stop that first";
      return false;
    }
  }

  // Nothing has changed so far.
  for (auto it = auxBuses_.begin(); it != auxBuses_.end();) {
    if (requested(it->config.id)) {
      ++it;
      continue;
    }
    // Must come before the erase: detachAuxBranch looks the bus up by id to reach its mixer, so
    // the bus still has to be listed.
    if (it->built) removeAuxBus(*it);
    for (auto& source : sources_) source->auxBranches.erase(it->config.id);
    it = auxBuses_.erase(it);
  }

  for (const AudioBusConfig& config : configs) {
    AuxBus* bus = findBus(config.id);
    if (!bus) bus = &auxBuses_.emplace_back();
    // The request is stored whole, then the gain is replaced by its clamped value: 3.5 becomes
    // 2.0. From here on read the gain from bus->config, not from config.
    bus->config = config;
    bus->config.gain = std::clamp(config.gain, 0.0, 2.0);
    // Gain, mute and name take effect in place: nothing is rebuilt.
    if (bus->volume) {
      g_object_set(bus->volume, "volume", bus->config.muted ? 0.0 : bus->config.gain, nullptr);
    }
    if (!config.enabled) {
      if (bus->built) removeAuxBus(*bus);
      continue;
    }
    // A built bus needs nothing more. Without a running program there is no pipeline to add to, so
    // the bus is just listed as enabled.
    if (bus->built || !programRunning_ || !program_) continue;
    PipelineError startError;
    startError.recoverable = true;
    if (!buildAuxBus(*bus, true, startError)) {
      log::warning(Subsystem::AUDIO,
                   "Bus " + config.id + " could not start: " + startError.message);
      // The build may have stopped at any step. elementNames holds only what was really added, so
      // the same removal serves a partial graph and a complete one.
      removeAuxBus(*bus);
      bus->config.enabled = false;
      error = shownName(bus->config) + " could not start: " + startError.message;
      // With A, B and C requested and B failing, A has its new settings, B stays listed but
      // disabled, C is not reached and the sort is skipped.
      return false;
    }
  }

  // By now every listed bus is in the request, so each position is a real index. A list of a, b, c
  // with c, b, a requested has positions 2, 1, 0 and ends as c, b, a.
  std::stable_sort(auxBuses_.begin(), auxBuses_.end(),
                   [&configs](const AuxBus& a, const AuxBus& b) {
                     auto position = [&configs](const std::string& id) {
                       return std::find_if(configs.begin(), configs.end(),
                                           [&id](const AudioBusConfig& c) { return c.id == id; }) -
                              configs.begin();
                     };
                     return position(a.config.id) < position(b.config.id);
                   });
  return true;
}

// Returns the settings in force, not those asked for: gains are clamped, and a bus that failed to
// start shows as disabled.
std::vector<AudioBusConfig> AudioMixer::buses() const {
  std::vector<AudioBusConfig> configs;
  configs.reserve(auxBuses_.size());
  for (const AuxBus& bus : auxBuses_) configs.push_back(bus.config);
  return configs;
}

const AudioMixer::AuxBus* AudioMixer::findBus(const std::string& id) const {
  for (const AuxBus& bus : auxBuses_) {
    if (bus.config.id == id) return &bus;
  }
  return nullptr;
}

AudioMixer::AuxBus* AudioMixer::findBus(const std::string& id) {
  // Casting const away is sound because this overload runs on a non-const mixer.
  return const_cast<AuxBus*>(std::as_const(*this).findBus(id));
}

// `error` is written only when null is returned. The program tap needs no lookup, since validBusId
// keeps "master" from ever naming an aux bus.
std::shared_ptr<MediaTap> AudioMixer::busTap(const std::string& busId, std::string& error) const {
  if (busId.empty() || busId == "master") return programTap_;
  const AuxBus* bus = findBus(busId);
  if (!bus) {
    error = "There's no audio bus \"" + busId + "\" in the mixer";
    return nullptr;
  }
  if (!bus->config.enabled) {
    error = (bus->config.name.empty() ? busId : bus->config.name) + " is turned off in the mixer";
    return nullptr;
  }
  // Also while not built yet: it delivers once the graph runs.
  return bus->tap;
}

// ---- a bus's graph --------------------------------------------------------------------

bool AudioMixer::buildAuxBus(AuxBus& bus, bool startNow, PipelineError& error) {
  ManagedPipeline& p = *program_;
  const std::string& id = bus.config.id;
  const std::string prefix = busPrefix(id);
  bus.elementNames.clear();
  // Records a name only once the element is in the pipeline. The order of these names matters too:
  // it runs from upstream to downstream, and the start loop walks it backwards.
  auto add = [&](const char* factory, const char* suffix) -> GstElement* {
    const std::string name = prefix + suffix;
    GstElement* element = p.add(factory, name.c_str(), error);
    if (element) bus.elementNames.push_back(name);
    return element;
  };

  GstElement* silenceQueue = add("queue", "silence-queue");
  bus.mixer = silenceQueue ? add("audiomixer", "mixer") : nullptr;
  GstElement* caps = nullptr;
  if (bus.mixer) {
    caps = formatCaps(p, (prefix + "caps").c_str(), error);
    if (caps) bus.elementNames.push_back(prefix + "caps");
  }
  bus.volume = caps ? add("volume", "volume") : nullptr;
  bus.levelName = prefix + "level";
  if (!bus.volume) return false;
  GstElement* level = add("level", "level");
  GstElement* tee = level ? add("tee", "tee") : nullptr;
  GstElement* queue = tee ? add("queue", "queue") : nullptr;
  GstElement* sink = queue ? add("fakesink", "sink") : nullptr;
  if (!sink) return false;
  GstElement* tapQueue = addTapBranch(p, prefix, bus.tap, kBusTapBuffers, error);
  if (!tapQueue) return false;
  bus.elementNames.push_back(prefix + "tap-queue");
  bus.elementNames.push_back(prefix + "tap");

  g_object_set(bus.mixer, "latency", kBusLatencyNs, nullptr);
  // A bus can join a pipeline that has run for an hour. By default the mixer would start its
  // output at running time zero, an hour behind; "first" starts it at the first buffer it
  // receives.
  gst_util_set_object_arg(G_OBJECT(bus.mixer), "start-time-selection", "first");
  g_object_set(bus.volume, "volume", bus.config.muted ? 0.0 : bus.config.gain, nullptr);
  g_object_set(level, "interval", kBusLevelIntervalNs, "post-messages", TRUE, nullptr);
  // sync paces the bus by the pipeline clock even when nobody takes the tap. Without async=false,
  // adding this sink to a playing pipeline would make the pipeline wait for it to preroll.
  g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
  configureQueue(silenceQueue);
  configureQueue(queue);
  if (!p.link(bus.mixer, caps, error) || !p.link(caps, bus.volume, error) ||
      !p.link(bus.volume, level, error) || !p.link(level, tee, error) ||
      !p.link(tee, queue, error) || !p.link(queue, sink, error) ||
      !p.link(tee, tapQueue, error)) {
    return false;
  }
  // The request returns a reference, kept in the bus until the pad is released.
  bus.silenceMixerPad = gst_element_request_pad_simple(bus.mixer, "sink_%u");
  if (!bus.silenceMixerPad) {
    error = PipelineError{"LINK_FAILED", "audiomixer gave no sink pad", "", "", "", false};
    return false;
  }
  if (!p.linkToPad(silenceQueue, bus.silenceMixerPad, error)) return false;

  // When false, the elements start with the pipeline's own state change. In a pipeline already
  // playing, added elements stay stopped until they are synced one by one.
  if (startNow) {
    // Downstream first: nothing gets data before the elements after it run.
    for (auto name = bus.elementNames.rbegin(); name != bus.elementNames.rend(); ++name) {
      // The lookup returns a new reference, dropped below whether or not the start worked.
      GstElement* element = gst_bin_get_by_name(GST_BIN(p.pipeline), name->c_str());
      const bool started = element && gst_element_sync_state_with_parent(element);
      if (element) gst_object_unref(element);
      if (!started) {
        error = PipelineError{"STATE_CHANGE_FAILED", "Could not start bus " + id, *name, "", "",
                              true};
        return false;
      }
    }
  }

  // The mixer's own silence keeps the bus producing, timed like the program
  // mix, while no source sends to it. Linked last, once the bus runs.
  bus.silenceTeePad = gst_element_request_pad_simple(silenceTee_, "src_%u");
  GstPad* queueSink = gst_element_get_static_pad(silenceQueue, "sink");
  const bool linked =
      bus.silenceTeePad && GST_PAD_LINK_SUCCESSFUL(gst_pad_link(bus.silenceTeePad, queueSink));
  gst_object_unref(queueSink);
  if (!linked) {
    error = PipelineError{"LINK_FAILED", "Could not link bus " + id + " to the mix's clock", "",
                          "", "", false};
    return false;
  }
  bus.built = true;

  for (auto& source : sources_) {
    // A source without a tee has no branch in the pipeline to tap, so it is passed over.
    if (source->tee && !attachAuxBranch(*source, bus, startNow, error)) return false;
  }
  return true;
}

bool AudioMixer::attachAuxBranch(Source& source, AuxBus& bus, bool startNow,
                                 PipelineError& error) {
  ManagedPipeline& p = *program_;
  const std::string& busId = bus.config.id;
  // The entry is made before anything can fail, and each pad or element is stored as soon as it
  // exists. detachAuxBranch can therefore undo a half-made branch.
  AuxBranch& branch = source.auxBranches[busId];
  branch.queue = p.add("queue", (branchPrefix(source) + "bus-" + busId + "-queue").c_str(), error);
  if (!branch.queue) return false;
  configureQueue(branch.queue);
  // Drops are counted under a key such as "bus:fx:source:mic", and detachAuxBranch ends the count.
  p.countQueueDrops(branch.queue, "bus:" + busId + ":source:" + source.id);

  branch.mixerPad = gst_element_request_pad_simple(bus.mixer, "sink_%u");
  if (!branch.mixerPad) {
    error = PipelineError{"LINK_FAILED", "audiomixer gave no sink pad", "", "", "", false};
    return false;
  }
  // Silent until the tick raises it.
  branch.gain = 0.0;
  g_object_set(branch.mixerPad, "volume", 0.0, nullptr);
  if (!p.linkToPad(branch.queue, branch.mixerPad, error)) return false;

  // The queue has to run before the tee is linked to it, or the source's next buffer would meet a
  // pad that isn't active yet.
  if (startNow && !gst_element_sync_state_with_parent(branch.queue)) {
    error = PipelineError{"STATE_CHANGE_FAILED",
                          "Could not start audio source " + source.id + "'s branch into bus " +
                              busId,
                          GST_OBJECT_NAME(branch.queue), "", "", true};
    return false;
  }

  branch.teePad = gst_element_request_pad_simple(source.tee, "src_%u");
  GstPad* queueSink = gst_element_get_static_pad(branch.queue, "sink");
  const bool linked =
      branch.teePad && GST_PAD_LINK_SUCCESSFUL(gst_pad_link(branch.teePad, queueSink));
  gst_object_unref(queueSink);
  if (!linked) {
    error = PipelineError{"LINK_FAILED",
                          "Could not route audio source " + source.id + " to bus " + busId, "", "",
                          "", false};
    return false;
  }
  return true;
}

// Works from the source towards the bus: the tee pad goes first so no more data enters, then the
// queue, then the mixer's pad. A source without a branch into this bus is left alone.
void AudioMixer::detachAuxBranch(Source& source, const std::string& busId) {
  const auto it = source.auxBranches.find(busId);
  if (it == source.auxBranches.end()) return;
  AuxBranch& branch = it->second;
  releasePad(source.tee, branch.teePad);
  if (program_ && branch.queue) {
    // Done while the queue still exists, since removing it from the bin may free it.
    program_->uncountQueueDrops(branch.queue);
    removeFromRunningBin(program_->pipeline, branch.queue);
  }
  AuxBus* bus = findBus(busId);
  releaseBetweenMixes(bus ? bus->mixer : nullptr, branch.mixerPad);
  // Last, because `branch` refers into this entry.
  source.auxBranches.erase(it);
}

void AudioMixer::removeAuxBus(AuxBus& bus) {
  // Source branches go before the bus's own elements, as their queues feed the mixer removed
  // below. Each call only erases from that source's map, so sources_ itself is unchanged.
  for (auto& source : sources_) detachAuxBranch(*source, bus.config.id);
  releasePad(silenceTee_, bus.silenceTeePad);
  // The bus mixer goes next: its pads with it, whether released by then or not.
  releaseBetweenMixes(bus.mixer, bus.silenceMixerPad);
  for (const std::string& name : bus.elementNames) removeElement(name);
  bus.elementNames.clear();
  // setBuses takes a non-null volume as a live element, so a stale pointer here would be written
  // to on the next gain change. Config and tap stay, ready for a rebuild.
  bus.mixer = bus.volume = nullptr;
  bus.levels = AudioLevels{};
  bus.built = false;
}

// Only clears pointers and records; it releases no pad and removes no element. Calling it while
// this mixer still owns those pad references would leak them. For a bus in a pipeline that keeps
// running, removeAuxBus is the one to use.
void AudioMixer::forgetAuxGraphs() {
  // The pipeline that held them is gone or going; the pad references have
  // been moved or dropped by the caller.
  for (AuxBus& bus : auxBuses_) {
    bus.mixer = bus.volume = nullptr;
    bus.silenceTeePad = bus.silenceMixerPad = nullptr;
    bus.elementNames.clear();
    bus.levels = AudioLevels{};
    bus.built = false;
  }
  // The branches were part of the same pipeline, so their pointers are as stale as those of the
  // buses. The next attachAuxBranch starts from a fresh entry.
  for (auto& source : sources_) source->auxBranches.clear();
}

}  // namespace tolvan

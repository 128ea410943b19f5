// The engine's one audio mixer. Every source's sound comes in through its
// AudioBridge and is mixed twice in one GStreamer pipeline, "program-audio":
// into the program mix (master volume, master processing, level meter, the
// program tap) and into the monitor mix (the monitor tap, played by the
// monitor output); the same pipeline holds the aux buses. The pipeline exists
// only while a source or a keep-alive key needs it; it is retired without
// blocking, rebuilt after a failure and retried after 1, 2, 5, then every
// 10 s. A 10 ms tick moves every mixer pad's volume towards its gain rules
// and reports the levels.
//
// The taps live as long as the mixer, so consumers stay subscribed across
// every rebuild. Everything here runs on the main loop; jobs and timers hold
// a weak reference to the mixer's alive flag.
//
// Files: AudioMixer.cpp (life of the mixer and of the program pipeline),
// AudioMixerGraph.cpp (the pipeline's graph and a source's branch in it),
// AudioMixerTick.cpp (tick, gain rules, master, description),
// AudioMixerSources.cpp (adding, controlling and removing sources, their
// state), AudioSourceStart.cpp (opening a source's capture),
// AudioSourceHealth.cpp (failures, retries, the health check and the crackle
// watch), AudioMixerBuses.cpp (aux buses).
//
//   gst-launch-1.0 audiotestsrc wave=silence is-live=true samplesperbuffer=480 !
//     audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! tee name=s
//     s. ! queue ! audiomixer latency=40000000 ! audio/x-raw,format=F32LE,rate=48000,channels=2 !
//       volume ! level ! fakesink sync=true
//     s. ! queue ! audiomixer latency=40000000 ! fakesink sync=true
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioBridge.h"
#include "audio/AudioBusConfig.h"
#include "audio/AudioDevice.h"
#include "audio/AudioInputPipeline.h"
#include "audio/AudioLevels.h"
#include "audio/AudioProcessingParams.h"
#include "audio/AudioProcessor.h"
#include "audio/AudioSourceControls.h"
#include "audio/AudioSourceSpec.h"
#include "audio/MonitorOutput.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan {

class GStreamerRuntime;

namespace test {
struct MixerAccess;
}

class AudioMixer {
 public:
  using EventSink = std::function<void(const char* event, Json data)>;
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;

  // The mix a target volume is computed for.
  enum class Bus : int { Program = 0, Monitor = 1 };

  // The program pipeline's id and kind.
  static constexpr const char* kPipelineId = "program-audio";
  // Rebuild and retry delays, indexed by the attempt count clamped to 0..3.
  static constexpr std::array<int, 4> kRetryDelaysMs{1000, 2000, 5000, 10000};

  // A pipeline being stopped in the background, with the GStreamer objects
  // (request pads) to release once its stop has completed.
  struct RetiringProgram {
    RetiringProgram() = default;
    RetiringProgram(const RetiringProgram&) = delete;
    RetiringProgram& operator=(const RetiringProgram&) = delete;
    ~RetiringProgram() { releaseObjects(); }
    void releaseObjects() {
      for (GstObject* object : release) gst_object_unref(object);
      release.clear();
    }

    std::unique_ptr<ManagedPipeline> pipeline;
    std::vector<GstObject*> release;  // held references
  };

  // One source's branch into one aux bus.
  struct AuxBranch {
    GstPad* teePad = nullptr;  // held; on the source's tee
    GstElement* queue = nullptr;
    GstPad* mixerPad = nullptr;  // held; on the bus mixer
    double gain = 0.0;           // the volume now set on mixerPad
  };

  // One aux bus: its configuration, its tap (alive while the bus is listed)
  // and, while the program pipeline holds it, its graph. Releases no
  // GStreamer object when destroyed: the graph is removed or forgotten first.
  struct AuxBus {
    AudioBusConfig config;
    std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
    bool built = false;
    GstElement* mixer = nullptr;
    GstElement* volume = nullptr;
    GstPad* silenceTeePad = nullptr;    // held; on "silence-tee"
    GstPad* silenceMixerPad = nullptr;  // held; on the bus mixer
    std::vector<std::string> elementNames;
    std::string levelName;
    AudioLevels levels;
  };

  // One source of sound: what it captures, how it is mixed, its capture
  // pipeline and its health, and its branch in the program pipeline.
  struct Source {
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::string id;
    // Never reused: tells this record from a later one under the same id.
    uint64_t serial = 0;
    AudioSourceSpec spec;
    AudioSourceControls controls;
    std::string state = "starting";  // "starting", "live" or "error"
    std::string error;
    std::shared_ptr<AudioBridge> bridge;
    std::unique_ptr<AudioInputPipeline> pipeline;  // never for an input's sound
    bool retiring = false;
    guint retryTimer = 0;
    uint64_t lookupTicket = 0;
    int attempts = 0;
    int restarts = 0;
    int64_t openedAt = 0;   // steady-clock ns
    int64_t liveSince = 0;  // steady-clock ns
    int64_t crackleWindowStart = 0;
    uint64_t crackleBase = 0;
    std::shared_ptr<std::atomic<int64_t>> overruns = std::make_shared<std::atomic<int64_t>>(0);
    int crackleSeconds = 0;
    int64_t reopenWindowStart = 0;
    int reopens = 0;
    AudioLevels levels;
    std::shared_ptr<AudioProcessor> processor = std::make_shared<AudioProcessor>();
    AudioProcessingParams processing;

    // The branch in the program pipeline; the pads are held references.
    GstElement* appsrc = nullptr;
    GstElement* tee = nullptr;
    GstElement* programQueue = nullptr;
    GstElement* monitorQueue = nullptr;
    GstPad* programPad = nullptr;
    GstPad* monitorPad = nullptr;
    double programGain = 0.0;
    double monitorGain = 0.0;
    bool branchAttached = false;  // an input's sound: its branch is built
    std::string levelName;
    std::map<std::string, AuxBranch> auxBranches;  // by bus id
  };

  // A source's capture pipeline being stopped in the background.
  struct RetiringSource {
    std::string sourceId;
    uint64_t serial = 0;  // of the record that retired it
    std::unique_ptr<AudioInputPipeline> pipeline;
  };

  // Builds no pipeline; starts the tick.
  AudioMixer(const GStreamerRuntime& runtime, EventSink emit, CallbacksFactory callbacksFor);
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // An input's sound by input id; null when it has none. The runtime sets
  // it right after construction.
  std::function<std::shared_ptr<AudioBridge>(const std::string& inputId)> inputAudio;

  // Synchronous, bounded teardown of everything that runs; pipelines already
  // retiring are not waited for.
  void stop(const std::string& reason);
  // Whether a retired program or capture pipeline has not finished stopping.
  bool hasRetiringPipelines() const;
  // False from the start of destruction; for jobs that outlive a request.
  std::weak_ptr<bool> aliveFlag() const { return alive_; }

  // "recordings", "outputs", "audio-feeds": who needs the program mix even
  // without sources.
  void setKeepAlive(const std::string& key, bool on);

  // Gain 0 to 2 (clamped) and mute, applied to the master volume at once.
  void setMaster(double gain, bool muted);
  void setMasterProcessing(const AudioProcessingParams& params);
  // The video inputs now on Program, which following sources look at.
  void setProgramInputs(std::vector<std::string> inputIds);
  double masterGain() const { return masterGain_; }
  bool masterMuted() const { return masterMuted_; }
  // The mixer's state for "audio.getState" and diagnostics.
  Json describe() const;

  // Adds a source and starts it once the program mix plays; false with
  // `message` saying why (nothing changes then).
  bool addSource(const std::string& id, const AudioSourceSpec& spec,
                 const AudioSourceControls& controls, std::string& message);
  // False when no source has that id.
  bool removeSource(const std::string& id);
  // An input of that id was added or removed: the sources of its sound take
  // the sound under the id now, or say that there is none.
  void followInput(const std::string& inputId);
  // The whole controls; the tick ramps the pads to what they ask.
  bool setControls(const std::string& id, const AudioSourceControls& controls);
  // Taken by the source's processor at its next block.
  bool setProcessing(const std::string& id, const AudioProcessingParams& params);

  const Source* find(const std::string& id) const;
  Source* find(const std::string& id);
  const AudioSourceControls* controls(const std::string& id) const;

  // 1 to 32 ASCII letters, digits, "_" or "-", and not one of the fixed
  // mixes "master" and "monitor". Says nothing about whether such a bus
  // exists.
  static bool validBusId(std::string_view id);
  // Replaces the bus list as a whole, in the request's order. Refuses bad or
  // repeated ids and taking away a bus that is in use before changing
  // anything; a bus that cannot start while the program runs is left
  // disabled and ends the request there (the buses before it keep their
  // new state). False with `error` saying why.
  bool setBuses(const std::vector<AudioBusConfig>& configs, std::string& error);
  std::vector<AudioBusConfig> buses() const;
  const AuxBus* findBus(const std::string& id) const;
  AuxBus* findBus(const std::string& id);
  // "master" or empty: the program tap; else an enabled bus's tap. Null with
  // `error` filled for a disabled or unknown bus.
  std::shared_ptr<MediaTap> busTap(const std::string& busId, std::string& error) const;

  const std::shared_ptr<MediaTap>& programTap() const { return programTap_; }
  const std::shared_ptr<MediaTap>& monitorTap() const { return monitorTap_; }

 private:
  friend struct test::MixerAccess;

  // AudioMixer.cpp: the program pipeline's life.
  void ensureProgram();
  void buildProgram();
  void installProgramHooks();
  void onProgramFailed(const std::string& message);
  void retireProgram(const std::string& reason);
  void scheduleProgramRetry();

  // AudioMixerGraph.cpp
  bool buildBuses(PipelineError& error);
  bool attachBranch(Source& source, bool startNow, PipelineError& error);
  void detachBranch(Source& source);
  void removeElement(const std::string& name);

  // AudioMixerBuses.cpp
  bool buildAuxBus(AuxBus& bus, bool startNow, PipelineError& error);
  bool attachAuxBranch(Source& source, AuxBus& bus, bool startNow, PipelineError& error);
  void detachAuxBranch(Source& source, const std::string& busId);
  void removeAuxBus(AuxBus& bus);
  void forgetAuxGraphs();

  // AudioMixerTick.cpp
  static gboolean onTick(gpointer mixer);
  void tick();
  void emitLevels();
  bool onProgram(const Source& source) const;
  double target(const Source& source, Bus bus) const;
  double auxTarget(const Source& source, const std::string& busId) const;

  // AudioMixerSources.cpp
  void setSourceState(Source& source, const std::string& state, const std::string& error,
                      std::optional<int> retryInMs = std::nullopt);

  // AudioSourceStart.cpp
  // An input's sound source takes the bridge of the input now under its
  // input id, leaving the mix when that is another; false, with the source
  // in "error", while that input has no sound.
  bool takeInputSound(Source& source);
  void maybeStartSource(Source& source);
  void startSource(Source& source);
  void onDeviceList(Source& source, const AudioDeviceList& devices);
  void openSource(Source& source);
  AudioInputPipeline::Events captureEvents(const std::string& id);

  // AudioSourceHealth.cpp
  void failSource(Source& source, const std::string& message);
  void scheduleRetry(Source& source, const std::string& message);
  void onRetryTimer(Source& source);
  void retireSourcePipeline(Source& source, const std::string& reason);
  void onSourceRetired(RetiringSource* entry);
  void checkSourceHealth(int64_t nowNs);
  // Whether it reopened the source.
  bool watchForCrackle(Source& source, int64_t nowNs);

  const GStreamerRuntime& runtime_;
  EventSink emit_;
  CallbacksFactory callbacksFor_;
  std::vector<std::unique_ptr<Source>> sources_;
  uint64_t sourceSerial_ = 0;
  uint64_t lookupCounter_ = 0;
  std::vector<std::string> programInputs_;
  double masterGain_ = 1.0;
  bool masterMuted_ = false;
  std::shared_ptr<AudioProcessor> masterProcessor_ = std::make_shared<AudioProcessor>();
  std::vector<AuxBus> auxBuses_;
  std::unique_ptr<ManagedPipeline> program_;
  GstElement* silenceTee_ = nullptr;
  GstElement* programMix_ = nullptr;
  GstElement* monitorMix_ = nullptr;
  GstPad* programSilencePad_ = nullptr;  // held
  GstPad* monitorSilencePad_ = nullptr;  // held
  GstElement* masterVolume_ = nullptr;
  bool programRunning_ = false;
  bool rebuildPending_ = false;
  bool keepingAlive_ = false;
  std::set<std::string> keepAliveKeys_;
  std::shared_ptr<MediaTap> programTap_;
  std::shared_ptr<MediaTap> monitorTap_;
  std::unique_ptr<MonitorOutput> monitor_;
  guint programRetryTimer_ = 0;
  int programAttempts_ = 0;
  std::vector<std::unique_ptr<RetiringProgram>> retiringPrograms_;
  std::vector<std::unique_ptr<RetiringSource>> retiringSources_;
  AudioLevels programLevels_;
  guint tickTimer_ = 0;
  int tickCount_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

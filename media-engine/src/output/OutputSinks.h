// The device outputs of the engine, by output id: starting them (waiting
// for Program, and for an audio output's playback device, first), keeping
// Program and the mix it needs built while any output needs them, stopping
// and describing them. Everything runs on the main loop; timers and device
// lists hold a weak reference to the alive flag and do nothing once the
// outputs are gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/AudioDevice.h"
#include "core/Json.h"
#include "output/OutputSink.h"
#include "output/OutputSpec.h"
#include "output/SdiDevice.h"

namespace tolvan {

class AudioMixer;
class GStreamerRuntime;
class MediaTap;
class ProductionEngine;
class Scenes;
class VideoSurfaceManager;

class OutputSinks {
 public:
  struct StartError {
    std::string code;
    std::string message;
  };
  // (success, the output's description or null, the error or an empty one)
  using StartCallback = std::function<void(bool ok, Json result, StartError error)>;

  // The one keep-alive key of all outputs, on production and on the mixer.
  static constexpr const char* kKeepAliveKey = "outputs";
  // Program is awaited this many times, 50 ms apart: 3 s.
  static constexpr int kProgramAttempts = 60;
  static constexpr unsigned kProgramRetryMs = 50;

  OutputSinks(const GStreamerRuntime& runtime, ProductionEngine& production, AudioMixer& mixer,
              VideoSurfaceManager& surfaces, OutputSink::EventSink emit,
              OutputSink::CallbacksFactory callbacksFactory);
  ~OutputSinks();  // outputs stop synchronously; waiting starts are never answered
  OutputSinks(const OutputSinks&) = delete;
  OutputSinks& operator=(const OutputSinks&) = delete;

  // `done` is called once: at once when refused, otherwise later on the main
  // loop; never when the outputs are destroyed first.
  void start(const std::string& id, OutputSpec spec, StartCallback done);
  // True when an output was stopped or a start of that id still waiting (for
  // its playback device or for Program) was dropped; that start then fails
  // as stopped or restarted.
  bool stop(const std::string& id);
  // Stops every output synchronously and forgets the waiting starts, whose
  // callbacks are then never called. At shutdown.
  void stopAll();
  // {"outputs": [each output's description, in output-id order]}.
  Json describe() const;

  // The stored output of that id, or null.
  const OutputSink* find(const std::string& id) const;

  // Set by the runtime once it has made the scenes; null until then, and a
  // "scene" output then finds no scene.
  Scenes* scenes = nullptr;

 private:
  // A start of an id waiting for its playback device or for Program: the
  // number it got, and whether it needs the mix.
  struct Waiting {
    uint64_t number = 0;
    bool sound = false;
  };
  // What a start looked up on the device-scan thread before it was tried.
  struct Found {
    std::optional<AudioDevice> playback;                // an audio output's device
    std::optional<std::vector<SdiDevice>> sdiOutputs;  // an SDI output's listing
  };

  void onPlaybackDevices(const std::string& id, const OutputSpec& spec, const StartCallback& done,
                         uint64_t number, const AudioDeviceList& devices);
  void onSdiOutputs(const std::string& id, const OutputSpec& spec, const StartCallback& done,
                    uint64_t number, std::vector<SdiDevice> outputs);
  // Whether the lookup of a start is still wanted; when not, the start is
  // answered as superseded.
  bool lookupWanted(const std::string& id, uint64_t number, const StartCallback& done,
                    const char* lookingFor);
  // One attempt of a start still waiting under `number`.
  void attemptStart(const std::string& id, const OutputSpec& spec, const StartCallback& done,
                    int attemptsLeft, const Found& found, uint64_t number);
  std::shared_ptr<MediaTap> pictureTap(const OutputSpec& spec) const;
  // The "Another output is already sending to ..." refusal when another id
  // already drives this SDI device; empty otherwise.
  std::string cardInUse(const std::string& id, const OutputSpec& spec) const;
  // Drops the keep-alive keys nothing holds any longer: production's while
  // no output is stored and no start waits, the mixer's while no stored
  // output or waiting start has sound.
  void releaseProducers();
  void fail(const StartCallback& done, const char* code, const std::string& message);

  const GStreamerRuntime& runtime_;
  ProductionEngine& production_;
  AudioMixer& mixer_;
  VideoSurfaceManager& surfaces_;
  const OutputSink::EventSink emit_;
  const OutputSink::CallbacksFactory callbacksFactory_;
  std::map<std::string, std::unique_ptr<OutputSink>> outputs_;
  // Starts waiting for their playback device list or SDI listing, and
  // starts waiting for Program. A new start or a stop of the id supersedes the entry.
  std::map<std::string, Waiting> pendingLookups_;
  std::map<std::string, Waiting> waitingStarts_;
  uint64_t startCounter_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

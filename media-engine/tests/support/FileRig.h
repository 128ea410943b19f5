// A media file's input pipeline in this process, as the production engine
// runs it ("cpu" backend, a frame and an audio bridge, the real main loop),
// with what its hand-offs take: every picture (the number a counted picture
// carries, its running and stream time) and every buffer of sound (its
// running time and its left channel). Unpaced, the hand-offs take what
// comes at once instead of at its time: the file plays as fast as it
// decodes, so every picture and every sample is seen and what is judged is
// the work of the file's joins and chain, exact on any machine. What the
// file holds back for a cue (FileCue.h) is not taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AudioBridge.h"
#include "core/Json.h"
#include "input/InputPipeline.h"
#include "input/PassJoin.h"
#include "production/FrameBridge.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan::test {

class FileRig {
 public:
  struct Options {
    std::string path;
    int64_t inMs = 0;
    int64_t outMs = -1;
    bool loop = false;
    bool paused = false;
    // The hand-offs wait for each picture's and sound's time, as in the
    // engine.
    bool paced = false;
    // Each of the join's source pads holds its pass `holdAtPass` (counted
    // from 0 from the app's last seek) at its segment until letGo(): a
    // request made meanwhile meets the join at that pass, whatever the
    // threads' pace.
    int holdAtPass = -1;
  };
  struct Picture {
    int number = -1;  // -1: not a counted picture
    int64_t runningNs = -1;
    int64_t streamNs = -1;
  };
  struct Sound {
    int64_t runningNs = -1;
    int64_t streamNs = -1;
    size_t first = 0;  // its first sample's index in samples()
    size_t count = 0;
  };

  // Starts the file's pipeline (a test failure when it can't).
  explicit FileRig(Options options);
  ~FileRig();
  FileRig(const FileRig&) = delete;
  FileRig& operator=(const FileRig&) = delete;

  InputPipeline& input() { return *input_; }
  // Runs the main loop until `condition` holds or `bound` passes.
  bool until(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(20));

  std::vector<Picture> pictures() const;
  std::vector<Sound> sounds() const;
  // The left channel of every sound buffer taken, in order.
  std::vector<float> samples() const;
  // The same as 16-bit samples, for the tone's readers (CountedTone.h).
  std::vector<int16_t> samples16() const;
  size_t pictureCount() const;
  size_t sampleCount() const;
  int ends() const { return ends_; }
  // Flushes and ends of stream that reached the hand-offs so far.
  int breaks() const;
  Json playback() const { return input_->playback(); }
  int64_t positionMs() const;
  // How many of the join's streams hold their pass (Options::holdAtPass)
  // now; letGo() lets them on, and the rig lets them on before it stops.
  int held() const;
  void letGo();
  // What the join decided so far.
  PassJoin::State joinState() const;
  // For each flush stop that reached the picture hand-off, how many
  // pictures it had taken before.
  std::vector<size_t> pictureFlushes() const;

  // What the probes on the hand-offs took (FileRig.cpp).
  struct Taken;

 private:
  std::shared_ptr<Taken> taken_;
  VideoSurfaceManager surfaces_;
  std::shared_ptr<FrameBridge> frames_ = std::make_shared<FrameBridge>();
  std::shared_ptr<AudioBridge> sound_ = std::make_shared<AudioBridge>();
  std::unique_ptr<InputPipeline> input_;
  int ends_ = 0;
};

// The running time each pass of `pictures` begins at, by where their
// stream time goes back; `inNs` is the stream time a pass begins at.
std::vector<int64_t> passBases(const std::vector<FileRig::Picture>& pictures, int64_t inNs);

}  // namespace tolvan::test

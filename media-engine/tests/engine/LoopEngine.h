// The engine binary with looping toned counted clips (CountedTone.h), and
// what the app sees of them: an input's pictures from its JPEG frame
// surface (every picture it hands over, with when), Program's pictures from
// Program's surface (a 320x240 Program the clip fills, one record a frame),
// and the program mix from an audio feed (48 kHz mono).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/CountedPictures.h"
#include "engine/FeedEngine.h"
#include "engine/FileEngine.h"
#include "support/CountedTone.h"
#include "support/SanitizerSlowdown.h"
#include "support/SoundChecks.h"

namespace tolvan::test {

class LoopEngine : public FileEngine {
 protected:
  static constexpr int64_t kFrameMs = 1000 / 30;
  // A frame of Program (30 a second) in samples of the feed.
  static constexpr int64_t kFrameSamples = kToneSamplesPerPicture;

  void SetUp() override {
    FileEngine::SetUp();
    if (HasFatalFailure()) return;
    ok("production.configure", {{"width", kCountedWidth}, {"height", kCountedHeight}, {"fps", 30}});
  }

  // Adds `path` as `id`, playing, looping between the points, its sound in
  // the program mix.
  void addLoop(const std::string& id, const std::string& path, int64_t inMs, int64_t outMs,
               Json extra = Json::object()) {
    extra["paused"] = false;
    extra["loop"] = true;
    if (inMs > 0) extra["inMs"] = inMs;
    if (outMs >= 0) extra["outMs"] = outMs;
    addFile(id, path, extra);
    ok("audio.addSource", {{"sourceId", id}, {"input", id}});
  }
  // The input's pictures from now on, each as it was handed over.
  void watchInput(const std::string& id) {
    inputPictures_ = std::make_unique<TestListener>();
    inputReader_ = std::make_unique<CountedPictureReader>(*inputPictures_);
    ok("surface.frames", {{"surfaceId", "input-" + id}, {"source", "input"}, {"sourceId", id},
                          {"port", inputPictures_->port()}, {"token", "tok"},
                          {"width", kCountedWidth}, {"height", kCountedHeight}, {"fps", 60},
                          {"quality", 90}});
  }
  void watchProgram() {
    programPictures_ = std::make_unique<TestListener>();
    programReader_ = std::make_unique<CountedPictureReader>(*programPictures_);
    ok("surface.frames", {{"surfaceId", "program"}, {"source", "program"},
                          {"port", programPictures_->port()}, {"token", "tok"},
                          {"width", kCountedWidth}, {"height", kCountedHeight}, {"fps", 30},
                          {"quality", 90}});
  }
  void listen() {
    sound_ = std::make_unique<TestListener>();
    ok("audio.feed", {{"feedId", "sound"}, {"port", sound_->port()}, {"token", "tok"},
                      {"rate", kToneRate}, {"channels", 1}});
  }

  std::vector<CountedPicture> inputPictures() const { return picturesOf(*inputReader_); }
  // How many of the input's pictures so far told no number.
  int inputUnreadable() const {
    int unreadable = 0;
    inputReader_->read(unreadable);
    return unreadable;
  }
  std::vector<CountedPicture> programPictures() const { return picturesOf(*programReader_); }
  // Waits until Program's surface sent a picture stamped after `ns` (on the
  // steady clock), without reading any.
  bool programPast(int64_t ns, std::chrono::milliseconds bound = 10s) const {
    return eventually(
        [&] {
          const std::vector<FrameRecord> records = recordsOf(programPictures_->received(0));
          return !records.empty() && static_cast<int64_t>(records.back().time) > ns;
        },
        bound * kSanitizerSlowdown);
  }
  // The program mix so far, and how much of it came.
  std::vector<int16_t> sound() const { return samplesOf(sound_->received(0)); }
  size_t soundMark() const { return sound().size(); }

  // Waits until the input's surface showed `count` passes of a stretch whose
  // first picture is `first`, from picture `from` of the listing on.
  bool passes(int count, int first, size_t from = 0, std::chrono::milliseconds bound = 60s) {
    return eventually(
        [&] {
          const std::vector<CountedPicture> seen = inputPictures();
          int starts = 0;
          for (size_t i = std::max<size_t>(from, 1); i < seen.size(); ++i) {
            starts += seen[i].number == first && seen[i - 1].number != first;
          }
          return starts >= count;
        },
        bound * kSanitizerSlowdown);
  }

  // Checks that the mix from sample `from` to `to` never falls silent for
  // `silenceMs` and, when `steps` is set, never steps between two samples by
  // more than the file's own sound does anywhere (decoded straight through,
  // with room for the codec's error).
  // A whole file looped plays its own silences too: with `fileSilences`,
  // only a silence longer than the file's longest (by over 1 ms) counts.
  void expectUnbrokenSound(const std::string& clip, size_t from, size_t to, int silenceMs,
                           bool steps = true, bool fileSilences = false) const {
    const std::vector<int16_t> heard = sound();
    int64_t shortest = kToneRate * silenceMs / 1000;
    if (fileSilences) {
      shortest = std::max(shortest, longestQuiet(decodedSound(clip)) + kToneRate / 1000);
    }
    const auto quiet = silences(heard, from, to, shortest);
    EXPECT_TRUE(quiet.empty()) << describe(
        quiet, "silences over " + std::to_string(shortest * 1000.0 / kToneRate) + " ms (sample " +
                   std::to_string(from) + " to " + std::to_string(to) + ")");
    if (!steps) return;
    const double largest = largestStep(decodedSound(clip)) * 1.5 + 0.02;
    const auto found = jumps(heard, from, to, largest);
    EXPECT_TRUE(found.empty()) << describe(found, "jumps over " + std::to_string(largest));
  }
  // What the engine counted of source `id`'s sound as it entered the mix,
  // in the mixer's first stats from now on: breaks in its time stamps, and
  // buffers that came later than the mixer waits for one (the mix goes on
  // without them: a machine that falls behind).
  struct MixIntake {
    int64_t discontinuities = 0;
    int64_t lateBuffers = 0;
  };
  std::optional<MixIntake> nextMixIntake(const std::string& id) const {
    const auto stats = engine->waitForEvent(
        "pipeline.stats", 10s * kSanitizerSlowdown,
        [&id](const Json& d) {
          return d.value("pipelineId", "") == "program-audio" && d.contains("sources") &&
                 d["sources"].contains(id);
        },
        engine->messageCount());
    if (!stats) return std::nullopt;
    const Json& source = (*stats)["data"]["sources"][id];
    return MixIntake{source.value("discontinuities", int64_t{0}),
                     source.value("lateBuffers", int64_t{0})};
  }
  // Waits until the mix brought `samples` more after sample `from`.
  bool soundCame(size_t from, int64_t samples, std::chrono::milliseconds bound = 30s) const {
    return eventually(
        [&] { return soundMark() >= from + static_cast<size_t>(samples); },
        bound * kSanitizerSlowdown);
  }

  static std::string numbers(const std::vector<CountedPicture>& pictures, size_t from = 0,
                             size_t most = 40) {
    std::string text;
    for (size_t i = from; i < pictures.size() && i < from + most; ++i) {
      text += std::to_string(pictures[i].number) + "@" +
              std::to_string((pictures[i].atNs - pictures[from].atNs) / 1'000'000) + " ";
    }
    return text;
  }

 private:
  static std::vector<CountedPicture> picturesOf(CountedPictureReader& reader) {
    int unreadable = 0;
    return reader.read(unreadable);
  }

  std::unique_ptr<TestListener> inputPictures_;
  std::unique_ptr<TestListener> programPictures_;
  std::unique_ptr<CountedPictureReader> inputReader_;
  std::unique_ptr<CountedPictureReader> programReader_;
  std::unique_ptr<TestListener> sound_;
};

}  // namespace tolvan::test

// Every kind of media file an operator plays, under every request that
// trims or loops it, on the file's input pipeline in this process, unpaced
// (FileRig.h): what its hand-offs take is the exact work of the file's joins
// and chain, whatever the machine's load. The kinds: the toned counted clip
// in MP4, Matroska, WebM and MPEG-TS, MPEG-TS with B-frames, MP4 at 25 fps
// and at a rate that changes, MP4 whose sound or whose pictures start 0.5 s
// after the other stream (an edit list's empty edit), and the tone alone in
// WAV, MP3, Opus, FLAC and M4A. The requests: played straight, in and out
// points, a 3 s and a 150 ms stretch looped, the whole file looped, an out
// point past the file's end looped, cued paused at its in point and then
// played, and a short loop turned off. Judged for each:
// - every picture tells its number, and the stream time it was stamped
//   with is that picture's time in the file;
// - every mark of the tone lies where the stream time of its sound says;
// - each pass plays its stretch (its first picture the one the in point
//   shows, then each in turn once; its sound from the in point, or where
//   the file's sound begins, to the out point or where it ends);
// - within a pass, picture and sound keep their running time against their
//   stream time alike (they play in step), and each pass begins where the
//   one before ended;
// - a file without a loop ends once, at its out point; a looping one never
//   ends, unless its loop is turned off, and then with the pass under way
//   (the rig holds the join at a pass's start while the loop is turned
//   off, so that pass is the one under way).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "input/FileContext.h"
#include "support/CountedTone.h"
#include "support/FileRig.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileRig;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kSampleNs = kSecond / test::kToneRate;
// Where a mark of the tone begins in its second (CountedTone.h).
constexpr int64_t kMarkNs = 400 * kSecond / test::kToneRate;

struct Kind {
  std::string name;
  std::function<std::string()> path;
  bool pictures = true;
  // The file time a picture begins at, by its number.
  std::function<int64_t(int)> pictureNs = [](int n) { return n * kSecond / 30; };
  int pictureCount = 180;
  bool sound = true;
  int64_t soundFromNs = 0;  // the file time of the tone's sample 0
  int64_t soundToNs = 6 * kSecond;
  int64_t lengthNs = 6 * kSecond;
};

std::vector<Kind> kinds() {
  auto clip = [](const char* container) {
    return [container] { return test::tonedCountedClip(container); };
  };
  auto tone = [](const char* format) {
    return [format] { return test::tonedSound(format); };
  };
  std::vector<Kind> all = {
      {"mp4", clip("mp4")},
      {"mkv", clip("mkv")},
      {"webm", clip("webm")},
      {"ts", clip("ts")},
      {"ts_bframes", test::bFramesClipTs},
      {"mp4_25fps", test::tonedCountedClip25Fps, true, [](int n) { return n * kSecond / 25; }, 150},
      {"mp4_vfr", test::tonedCountedClipVariableRate, true,
       [](int n) {
         if (n < 60) return n * kSecond / 30;
         if (n < 100) return 2 * kSecond + (n - 60) * kSecond / 20;
         return 4 * kSecond + (n - 100) * kSecond / 30;
       },
       160},
      {"mp4_late_sound", test::lateSoundClip},
      {"mp4_late_pictures", test::latePicturesClip, true,
       [](int n) { return kSecond / 2 + n * kSecond / 30; }, 165},
      {"mp4_sound_ends_early", test::soundEndsEarlyClip, true, [](int n) { return n * kSecond / 30; },
       180, true, 0, test::kSoundEndsEarlyMs * kMs},
  };
  // Where the sound ends when GStreamer decodes the file straight through:
  // AAC's last frame runs past the tone, as far as the container keeps it.
  auto samples = [](int64_t count) { return count * kSecond / test::kToneRate; };
  for (Kind& kind : all) {
    if (kind.name == "mkv" || kind.name == "ts" || kind.name == "ts_bframes") {
      kind.soundToNs += samples(1792);
    } else if (kind.name != "webm") {
      kind.soundToNs += samples(1024);
    }
  }
  all[7].soundFromNs = kSecond / 2;
  for (const char* format : {"wav", "mp3", "opus", "flac", "m4a"}) {
    Kind kind{format, tone(format)};
    kind.pictures = false;
    kind.pictureCount = 0;
    // The M4A's edit list, as ffmpeg writes it, ends its sound a frame of
    // AAC short (TestMedia.h).
    if (kind.name == "m4a") kind.soundToNs -= samples(256);
    all.push_back(kind);
  }
  return all;
}

struct Request {
  std::string name;
  int64_t inMs = 0;
  int64_t outMs = -1;
  bool loop = false;
  // Added paused, then played.
  bool cued = false;
  // Its loop turned off once two passes played.
  bool loopOff = false;
  // Passes judged (a looping file's).
  int passes = 1;
};

std::vector<Request> requests() {
  return {
      {"straight"},
      {"in_and_out", 2000, 5000},
      {"loop_3s", 2000, 5000, true, false, false, 3},
      {"loop_150ms", 2000, 2150, true, false, false, 8},
      {"loop_whole", 0, -1, true, false, false, 2},
      {"loop_past_the_end", 2000, 9000, true, false, false, 3},
      {"cued_at_the_in_point", 2000, -1, true, true, false, 2},
      {"loop_turned_off", 2000, 2150, true, false, true, 2},
  };
}

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const Request& request, std::ostream* out) { *out << request.name; }

// A run of what the hand-offs took whose stream time goes on: one pass.
struct Pass {
  int64_t fromNs = -1;  // stream time of its first item
  int64_t toNs = -1;    // stream time its last item ends at
  int64_t baseNs = 0;   // running time minus the stream time past the pass's start
};

class FileKinds : public ::testing::TestWithParam<std::tuple<Kind, Request>> {
 protected:
  void SetUp() override {
    std::tie(kind, request) = GetParam();
    path = kind.path();
  }

  // The file time and its stream time (MPEG-TS starts at its transport's).
  int64_t streamOf(int64_t fileNs) const { return fileNs + startNs; }
  // Where a pass begins and ends, in file time: at the out point, or where
  // the file's last stream ends.
  int64_t inNs() const { return request.inMs * kMs; }
  int64_t fileEndNs() const {
    return std::max(kind.pictures ? kind.lengthNs : 0, kind.sound ? kind.soundToNs : 0);
  }
  int64_t outNs() const {
    return request.outMs < 0 ? fileEndNs() : std::min(request.outMs * kMs, fileEndNs());
  }
  // Where a stream's part of a pass ends.
  int64_t streamEndNs(int64_t streamEnd) const {
    return request.outMs < 0 ? streamEnd : std::min(request.outMs * kMs, streamEnd);
  }

  void play(FileRig& rig) {
    // MPEG-TS stamps from its transport's clock: its start is known once
    // its first segment came.
    const bool transport = path.size() > 3 && path.substr(path.size() - 3) == ".ts";
    ASSERT_TRUE(rig.until([&] {
      const Json report = rig.playback();
      return (report["hasVideo"] == true || report["hasAudio"] == true) &&
             (!transport || rig.input().fileContext->startNs.load() >= 0);
    })) << "the file never opened";
    startNs = std::max<int64_t>(rig.input().fileContext->startNs.load(), 0);
    if (request.cued) {
      // It stands on its in point's picture, then plays.
      ASSERT_TRUE(rig.until([&] { return rig.positionMs() == request.inMs; }))
          << "it never stood at its in point: " << rig.playback().dump();
      rig.input().setPaused(false);
    }
    if (!request.loop) {
      ASSERT_TRUE(rig.until([&] { return rig.ends() >= 1; }, 30s * test::kSanitizerSlowdown))
          << "never ended: " << rig.playback().dump();
      return;
    }
    if (request.loopOff) {
      // Turned off while the join holds pass `passes` of each stream at its
      // start: that pass is the one under way, wherever the hand-offs were.
      const int streams = kind.pictures + kind.sound;
      ASSERT_TRUE(rig.until([&] { return rig.held() == streams; }, 30s * test::kSanitizerSlowdown))
          << "its streams never began pass " << request.passes << ": " << rig.held()
          << " did, " << rig.playback().dump();
      rig.input().setLoop(false);
      rig.letGo();
      ASSERT_TRUE(rig.until([&] { return rig.ends() >= 1; }, 30s * test::kSanitizerSlowdown))
          << "it never ended after its loop was turned off: " << rig.playback().dump();
      return;
    }
    ASSERT_TRUE(rig.until([&] { return passesOf(rig) >= request.passes + 1; },
                          30s * test::kSanitizerSlowdown))
        << "it never played " << request.passes + 1 << " passes: " << passesOf(rig) << ", "
        << rig.playback().dump();
  }

  // Passes begun so far: by the pictures' stream time, or the sound's.
  int passesOf(const FileRig& rig) const {
    int passes = 0;
    int64_t last = -1;
    if (kind.pictures) {
      for (const FileRig::Picture& picture : rig.pictures()) {
        passes += last < 0 || picture.streamNs < last;
        last = picture.streamNs;
      }
      return passes;
    }
    for (const FileRig::Sound& sound : rig.sounds()) {
      passes += last < 0 || sound.streamNs < last;
      last = sound.streamNs;
    }
    return passes;
  }

  Kind kind;
  Request request;
  std::string path;
  int64_t startNs = 0;
};

// Splits `items` (stream and running times) into passes by where the stream
// time goes back; `duration` is how long item i lasts.
template <typename Item>
std::vector<Pass> passesIn(const std::vector<Item>& items, int64_t passStartNs,
                           const std::function<int64_t(size_t)>& duration) {
  std::vector<Pass> passes;
  for (size_t i = 0; i < items.size(); ++i) {
    if (passes.empty() || items[i].streamNs < items[i - 1].streamNs) {
      passes.push_back({items[i].streamNs, items[i].streamNs,
                        items[i].runningNs - (items[i].streamNs - passStartNs)});
    }
    passes.back().toNs = std::max(passes.back().toNs, items[i].streamNs + duration(i));
  }
  return passes;
}

TEST_P(FileKinds, EachPassPlaysItsStretchInStepAndEndsWhereAsked) {
  FileRig rig({path, request.inMs, request.outMs, request.loop, request.cued, false,
               request.loopOff ? request.passes : -1});
  play(rig);
  if (HasFatalFailure()) return;
  const std::vector<FileRig::Picture> pictures = rig.pictures();
  const std::vector<FileRig::Sound> sounds = rig.sounds();
  const std::vector<int16_t> samples = rig.samples16();
  const int64_t in = streamOf(inNs());
  const int64_t out = streamOf(outNs());
  const int64_t frame = kSecond / 25;
  std::ostringstream faults;
  int faultCount = 0;
  auto fault = [&](const std::string& what) {
    if (faultCount++ < 12) faults << "\n  " << what;
  };

  // The pictures: each tells its number, stamped with its time in the file.
  std::vector<Pass> picturePasses;
  if (kind.pictures) {
    EXPECT_FALSE(pictures.empty()) << "no picture was handed over";
    int unreadable = 0;
    for (const FileRig::Picture& picture : pictures) {
      if (picture.number < 0) {
        ++unreadable;
      } else if (std::llabs(picture.streamNs - streamOf(kind.pictureNs(picture.number))) > kMs) {
        fault("picture " + std::to_string(picture.number) + " stamped at " +
              std::to_string(picture.streamNs / kMs) + " ms");
      }
    }
    EXPECT_EQ(unreadable, 0) << "pictures that tell no number, of " << pictures.size();
    // The first picture a pass shows is the one at its in point, then each
    // in turn once, to the last that begins before its out point.
    int first = 0;
    while (first + 1 < kind.pictureCount && kind.pictureNs(first + 1) <= inNs()) ++first;
    int last = first;
    while (last + 1 < kind.pictureCount && kind.pictureNs(last + 1) < outNs()) ++last;
    int expected = first;
    for (size_t i = 0; i < pictures.size(); ++i) {
      const int number = pictures[i].number;
      if (number < 0) continue;
      if (i > 0 && pictures[i].streamNs < pictures[i - 1].streamNs) {
        if (expected != last + 1) {
          fault("a pass ended at picture " + std::to_string(expected - 1));
        }
        expected = first;
      }
      if (number != expected) {
        fault("picture " + std::to_string(number) + " where " + std::to_string(expected) +
              " was due");
      }
      expected = number + 1;
    }
    const bool lastPassOpen = request.loop && !request.loopOff;
    if (!lastPassOpen && expected != last + 1) {
      fault("the last pass ended at picture " + std::to_string(expected - 1));
    }
    picturePasses = passesIn(pictures, in, [&](size_t i) {
      const int n = pictures[i].number;
      return n < 0 || n + 1 >= kind.pictureCount ? kSecond / 30
                                                 : kind.pictureNs(n + 1) - kind.pictureNs(n);
    });
  }

  // The sound: its marks lie where its stream time says.
  std::vector<Pass> soundPasses;
  if (kind.sound) {
    EXPECT_FALSE(sounds.empty()) << "no sound was handed over";
    size_t buffer = 0;
    for (const int64_t mark : test::highPitchEdges(samples)) {
      while (buffer + 1 < sounds.size() && sounds[buffer + 1].first <= static_cast<size_t>(mark)) {
        ++buffer;
      }
      const int64_t stream = sounds[buffer].streamNs +
                             (mark - static_cast<int64_t>(sounds[buffer].first)) * kSampleNs;
      const int64_t content = stream - streamOf(kind.soundFromNs) - kMarkNs;
      const int64_t off = content - (content + kSecond / 2) / kSecond * kSecond;
      // A mark cut by the start of a pass or of the file's sound (AAC's
      // priming fades the first in) begins where that does.
      const bool cut = stream < std::max(in, streamOf(kind.soundFromNs)) + 30 * kMs;
      if (std::llabs(off) > kMs && !cut) {
        fault("a mark at stream time " + std::to_string(stream / kMs) + " ms, " +
              std::to_string(off / kMs) + " ms off its place");
      }
    }
    soundPasses = passesIn(sounds, in, [&](size_t i) {
      return static_cast<int64_t>(sounds[i].count) * kSecond / test::kToneRate;
    });
  }

  // Each pass: from where it begins to where it ends. The first pass after
  // a seek into the sound begins with the codec's first whole frame at the
  // in point (20 to 26 ms in): a later one's sound was decoded from far
  // enough before it. Where a pass runs to a stream's end, that end is the
  // demuxer's: Matroska's clips its last frame of sound to the length it
  // records once sought (a frame short of the end played straight).
  const bool soughtIntoSound = in > streamOf(kind.soundFromNs);
  constexpr int64_t kCodecFrameNs = 30 * kMs;
  auto judgePasses = [&](const char* what, const std::vector<Pass>& passes, int64_t from,
                         int64_t to, bool toTheEnd, int64_t tolerance) {
    for (size_t p = 0; p < passes.size(); ++p) {
      const bool lastOpen = p + 1 == passes.size() && request.loop && !request.loopOff;
      const bool frameLate = p == 0 && soughtIntoSound && passes[p].fromNs > from &&
                             passes[p].fromNs - from <= kCodecFrameNs;
      if (std::llabs(passes[p].fromNs - from) > tolerance && !frameLate) {
        fault(std::string(what) + " pass " + std::to_string(p) + " began at stream time " +
              std::to_string(passes[p].fromNs / kMs) + " ms, not " + std::to_string(from / kMs));
      }
      const bool frameShort = toTheEnd && passes[p].toNs < to && to - passes[p].toNs <= kCodecFrameNs;
      // A stream that ends before the pass does (the file's end, or an out
      // point past the end of its sound) is made up with silence to the
      // pass's end when its pass is replayed.
      const bool madeUp = passes[p].toNs > to && !picturePasses.empty() &&
                          passes[p].toNs <= picturePasses.front().toNs + tolerance;
      if (!lastOpen && std::llabs(passes[p].toNs - to) > tolerance && !frameShort && !madeUp) {
        fault(std::string(what) + " pass " + std::to_string(p) + " ended at stream time " +
              std::to_string(passes[p].toNs / kMs) + " ms, not " + std::to_string(to / kMs));
      }
    }
  };
  const bool toTheEnd = request.outMs < 0 || request.outMs * kMs >= fileEndNs();
  if (kind.pictures) {
    int first = 0;
    while (first + 1 < kind.pictureCount && kind.pictureNs(first + 1) <= inNs()) ++first;
    judgePasses("the pictures'", picturePasses, streamOf(kind.pictureNs(first)),
                streamOf(streamEndNs(kind.lengthNs)), toTheEnd, frame);
  }
  if (kind.sound) {
    judgePasses("the sound's", soundPasses, std::max(in, streamOf(kind.soundFromNs)),
                streamOf(streamEndNs(kind.soundToNs)), toTheEnd, 2 * kSampleNs + kMs / 10);
  }

  // Each pass begins where the one before ended: at the out point, or where
  // the last of its streams ended.
  const std::vector<Pass>& lead = kind.pictures ? picturePasses : soundPasses;
  for (size_t p = 1; p < lead.size(); ++p) {
    int64_t ended = lead[p - 1].toNs;
    if (p - 1 < soundPasses.size()) ended = std::max(ended, soundPasses[p - 1].toNs);
    if (!toTheEnd) ended = out;
    const int64_t step = lead[p].baseNs - lead[p - 1].baseNs;
    if (std::llabs(step - (ended - in)) > kMs) {
      fault("pass " + std::to_string(p) + " began " + std::to_string(step / kMs) +
            " ms after the one before, which ended " + std::to_string((ended - in) / kMs) +
            " ms in");
    }
  }
  if (kind.pictures && kind.sound) {
    for (size_t p = 0; p < std::min(picturePasses.size(), soundPasses.size()); ++p) {
      const int64_t apart = soundPasses[p].baseNs - picturePasses[p].baseNs;
      if (std::llabs(apart) > kMs) {
        fault("pass " + std::to_string(p) + ": the sound " + std::to_string(apart / kMs) +
              " ms behind the pictures");
      }
    }
    // A looping file's streams may be passes apart where it was left: the
    // kept sound replays faster than pictures decode when unpaced.
    if ((!request.loop || request.loopOff) && picturePasses.size() != soundPasses.size()) {
      fault(std::to_string(picturePasses.size()) + " passes of pictures, " +
            std::to_string(soundPasses.size()) + " of sound");
    }
  }

  // Its end.
  if (!request.loop || request.loopOff) {
    EXPECT_EQ(rig.ends(), 1);
    EXPECT_EQ(rig.playback()["ended"], true);
  } else {
    EXPECT_EQ(rig.ends(), 0) << "a looping file never ends";
  }
  if (!request.loop) {
    EXPECT_EQ(lead.size(), 1u) << "a file without a loop plays once";
    const Json position = rig.playback()["positionMs"];
    EXPECT_TRUE(position.is_number() &&
                std::llabs(position.get<int64_t>() - outNs() / kMs) <= frame / kMs)
        << "it ended at " << position.dump() << ", not " << outNs() / kMs;
  }
  if (request.loopOff) {
    EXPECT_EQ(static_cast<int>(lead.size()), request.passes + 1)
        << "its loop turned off in pass " << request.passes << ", it played "
        << static_cast<int>(lead.size()) << " passes";
  }
  EXPECT_EQ(faultCount, 0) << faults.str();
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileKinds, ::testing::Combine(::testing::ValuesIn(kinds()), ::testing::ValuesIn(requests())),
    [](const ::testing::TestParamInfo<std::tuple<Kind, Request>>& info) {
      return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
    });

// Passes begun in what the hand-offs took from `from` on, by where the
// stream time goes back.
template <typename Item>
int passesFrom(const std::vector<Item>& items, size_t from) {
  int passes = 0;
  for (size_t i = std::max<size_t>(from, 1); i < items.size(); ++i) {
    passes += items[i].streamNs < items[i - 1].streamNs;
  }
  return passes;
}

class LoopOffAndOn : public ::testing::TestWithParam<const char*> {};

// A short loop turned off and on again at once plays on pass after pass,
// never sought: its end went with the loop. Left to end after the pass
// under way, the file would be sought back to its in point (a flush, the
// running time begun anew) rather than play on.
TEST_P(LoopOffAndOn, PlaysOnPassAfterPass) {
  // Turned off and on while the join holds both streams at pass 3's start:
  // no stream decides anything between the two.
  FileRig rig({test::tonedCountedClip(GetParam()), 2000, 2100, true, false, false, 3});
  ASSERT_TRUE(rig.until([&] { return rig.held() == 2; })) << rig.playback().dump();
  rig.input().setLoop(false);
  rig.input().setLoop(true);
  const size_t from = rig.pictureCount();
  rig.letGo();
  const int breaks = rig.breaks();
  ASSERT_TRUE(rig.until([&] { return passesFrom(rig.pictures(), from) >= 20; }))
      << "it stopped looping: " << rig.playback().dump();
  EXPECT_EQ(rig.breaks(), breaks) << "its streams ended or were flushed: sought back, not looped";
  const std::vector<FileRig::Picture> pictures = rig.pictures();
  for (size_t i = from + 1; i < pictures.size(); ++i) {
    ASSERT_GT(pictures[i].runningNs, pictures[i - 1].runningNs)
        << "picture " << pictures[i].number << " after " << pictures[i - 1].number
        << ": the running time began anew (sought back, not looped)";
  }
  EXPECT_EQ(rig.ends(), 0);
  EXPECT_EQ(rig.playback()["ended"], false);
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopOffAndOn, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

struct Stretch {
  int64_t inMs;
  int64_t outMs;
};

class BeforeThePictures : public ::testing::TestWithParam<Stretch> {};

GstPadProbeReturn countPassEvent(GstPad*, GstPadProbeInfo* info, gpointer count) {
  const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
  if (type == GST_EVENT_SEGMENT || type == GST_EVENT_EOS) ++*static_cast<std::atomic<int>*>(count);
  return GST_PAD_PROBE_OK;
}

// A looping stretch that ends before the file's pictures begin (they start
// 0.5 s after its sound) plays its sound pass after pass, and no picture:
// it once stood still at once, silent, its in point reported past the
// file's end.
TEST_P(BeforeThePictures, AStretchOfSoundAloneLoops) {
  const Stretch stretch = GetParam();
  // The sound's pass 8 is held at its start while its loop is turned off.
  constexpr int kLastPass = 8;
  FileRig rig({test::latePicturesClip(), stretch.inMs, stretch.outMs, true, false, false,
               kLastPass});
  // What the picture stream's decoder brings its join: a segment and an end
  // for every pass sought.
  std::atomic<int> pictureEvents{0};
  GstElement* join = gst_bin_get_by_name(GST_BIN(rig.input().pipeline->pipeline), "pass-join");
  ASSERT_NE(join, nullptr);
  GstPad* joinSink = gst_element_get_static_pad(join, "video_sink");
  const gulong probe = gst_pad_add_probe(joinSink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                         countPassEvent, &pictureEvents, nullptr);
  ASSERT_TRUE(rig.until([&] { return passesFrom(rig.sounds(), 0) >= 4; }))
      << "its sound never looped: " << rig.playback().dump();
  // Once its sound is replayed, the stretch is sought no more: each pass
  // sought for pictures it hasn't came back at once, and the file was
  // sought again and again without a pause.
  const int eventsThen = pictureEvents.load();
  ASSERT_TRUE(rig.until([&] { return rig.held() == 1; }))
      << "its sound stopped looping: " << rig.playback().dump();
  EXPECT_EQ(pictureEvents.load(), eventsThen) << "its pictures' passes were sought on";
  gst_pad_remove_probe(joinSink, probe);
  gst_object_unref(joinSink);
  gst_object_unref(join);
  EXPECT_EQ(rig.ends(), 0);
  EXPECT_EQ(rig.playback()["ended"], false);
  EXPECT_TRUE(rig.pictures().empty()) << "a picture from past the stretch showed";

  // Its loop turned off, it ends with the pass under way, the picture
  // stream that sent nothing since its first pass with it.
  rig.input().setLoop(false);
  rig.letGo();
  ASSERT_TRUE(rig.until([&] { return rig.ends() >= 1; }))
      << "it never ended after its loop was turned off: " << rig.playback().dump();
  const std::vector<FileRig::Sound> sounds = rig.sounds();
  const int64_t length = (stretch.outMs - stretch.inMs) * kMs;
  std::vector<Pass> passes = passesIn(sounds, stretch.inMs * kMs, [&](size_t i) {
    return static_cast<int64_t>(sounds[i].count) * kSampleNs;
  });
  EXPECT_EQ(passes.size(), static_cast<size_t>(kLastPass + 1)) << "its loop turned off in pass "
                                                              << kLastPass;
  for (size_t p = 1; p < passes.size(); ++p) {
    EXPECT_LE(std::llabs(passes[p].fromNs - stretch.inMs * kMs), kSampleNs) << "pass " << p;
    EXPECT_LE(std::llabs(passes[p].toNs - stretch.outMs * kMs), 2 * kSampleNs) << "pass " << p;
    EXPECT_LE(std::llabs(passes[p].baseNs - passes[p - 1].baseNs - length), kMs) << "pass " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Stretches, BeforeThePictures,
                         ::testing::Values(Stretch{0, 400}, Stretch{100, 450}),
                         [](const auto& info) {
                           return std::to_string(info.param.inMs) + "_" +
                                  std::to_string(info.param.outMs);
                         });

}  // namespace
}  // namespace tolvan

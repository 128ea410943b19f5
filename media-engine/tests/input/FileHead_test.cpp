// The file head and its playback on an input pipeline in this process, with
// the real main loop: what reaches the frame and audio bridges (a picture
// with alpha stays BGRA), when a file counts as ended, loops in every
// container, looping turned on and off at the end, the trim points, and a
// start at a wall-clock time.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioBridge.h"
#include "composition/CompositionBackend.h"
#include "core/TimedActions.h"
#include "input/FileContext.h"
#include "input/InputPipeline.h"
#include "input/LookParams.h"
#include "production/FrameBridge.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

InputSource fileSource(const std::string& path, bool paused = false) {
  InputSource source;
  source.kind = InputSource::kFile;
  source.file.path = path;
  source.file.paused = paused;
  return source;
}

class FileHead : public ::testing::Test {
 protected:
  void TearDown() override {
    if (input) input->stop("test done");
  }

  // Starts the file's pipeline on the "cpu" backend with both bridges.
  void open(InputSource source) {
    input = std::make_unique<InputPipeline>("f", std::move(source),
                                            *findCompositionBackend("cpu"), test::gstreamer(),
                                            surfaces, frames, sound);
    InputPipeline::Events events;
    events.firstFrame = [this] { ++firstFrames; };
    events.fileEnded = [this] {
      ++ends;
      endedAt = std::chrono::steady_clock::now();
    };
    events.failed = [](const std::string& message) { ADD_FAILURE() << message; };
    PipelineError error;
    openedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(input->start({}, std::move(events), error)) << error.message;
  }
  int64_t positionMs() const {
    const Json report = input->playback();
    return report["positionMs"].is_number() ? report["positionMs"].get<int64_t>() : -1;
  }
  // The format of the frames reaching the hand-off.
  std::string handoffFormat() const {
    GstElement* handoff = gst_bin_get_by_name(GST_BIN(input->pipeline->pipeline), "handoff");
    GstPad* pad = gst_element_get_static_pad(handoff, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    std::string format;
    if (caps) {
      const gchar* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
      format = name ? name : "";
      gst_caps_unref(caps);
    }
    gst_object_unref(pad);
    gst_object_unref(handoff);
    return format;
  }

  VideoSurfaceManager surfaces;
  std::shared_ptr<FrameBridge> frames = std::make_shared<FrameBridge>();
  std::shared_ptr<AudioBridge> sound = std::make_shared<AudioBridge>();
  std::unique_ptr<InputPipeline> input;
  int firstFrames = 0;
  int ends = 0;
  std::chrono::steady_clock::time_point openedAt;
  std::chrono::steady_clock::time_point endedAt;
};

TEST_F(FileHead, AClipBringsPictureAndSoundAndReportsItsPlayback) {
  open(fileSource(test::clipMp4()));
  EXPECT_EQ(input->describe()["decoder"], "file");
  ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() >= 10 && sound->received.load() >= 10; }));
  EXPECT_TRUE(pumpUntil([&] { return firstFrames == 2; })) << "the first picture and the first sound";
  EXPECT_EQ(handoffFormat(), "I420");
  const Json report = input->playback();
  EXPECT_NEAR(report["durationMs"].get<double>(), 3000, 100) << report.dump();
  EXPECT_GE(report["positionMs"].get<int64_t>(), 0) << report.dump();
  EXPECT_EQ(report["hasVideo"], true);
  EXPECT_EQ(report["hasAudio"], true);
  EXPECT_EQ(report["paused"], false);
  EXPECT_EQ(report["ended"], false);
  EXPECT_EQ(report["loop"], false);
}

// A decoded picture that needs nothing done reaches the hand-off in the very
// memory the decoder wrote: no element of the head or the chain copies it
// (videoflip, which turns a phone's picture upright, did so at every frame).
TEST_F(FileHead, APictureThatNeedsNothingDoneIsNeverCopied) {
  open(fileSource(test::clipMp4()));
  struct Seen {
    std::mutex mutex;
    // The latest ones, more than the queue after the decoder holds;
    // compared, never used.
    std::vector<GstMemory*> decoded;
    int handed = 0;
    int copied = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto watch = [&](const char* name, GstPadProbeCallback callback) {
    GstElement* element = gst_bin_get_by_name(GST_BIN(input->pipeline->pipeline), name);
    ASSERT_NE(element, nullptr) << name;
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, callback, new std::shared_ptr<Seen>(seen),
                      [](gpointer data) { delete static_cast<std::shared_ptr<Seen>*>(data); });
    gst_object_unref(pad);
    gst_object_unref(element);
  };
  watch("video-in", [](GstPad*, GstPadProbeInfo* info, gpointer data) {
    Seen* s = static_cast<std::shared_ptr<Seen>*>(data)->get();
    std::lock_guard<std::mutex> lock(s->mutex);
    s->decoded.push_back(gst_buffer_peek_memory(GST_PAD_PROBE_INFO_BUFFER(info), 0));
    if (s->decoded.size() > 64) s->decoded.erase(s->decoded.begin());
    return GST_PAD_PROBE_OK;
  });
  watch("handoff", [](GstPad*, GstPadProbeInfo* info, gpointer data) {
    Seen* s = static_cast<std::shared_ptr<Seen>*>(data)->get();
    GstMemory* memory = gst_buffer_peek_memory(GST_PAD_PROBE_INFO_BUFFER(info), 0);
    std::lock_guard<std::mutex> lock(s->mutex);
    ++s->handed;
    if (std::find(s->decoded.begin(), s->decoded.end(), memory) == s->decoded.end()) ++s->copied;
    return GST_PAD_PROBE_OK;
  });
  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->handed >= 30;
  }));
  input->stop("test done");
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->copied, 0) << "of " << seen->handed << " pictures handed over";
}

TEST_F(FileHead, APictureWithAlphaStaysBgra) {
  open(fileSource(test::alphaMov()));
  ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() >= 3; }));
  EXPECT_EQ(handoffFormat(), "BGRA");
  EXPECT_EQ(input->playback()["hasAudio"], false);
}

TEST_F(FileHead, AStillIsFrozenAndHasNoPlaybackTimes) {
  InputSource source = fileSource(test::stillPng(), true);
  source.file.image = true;
  open(source);
  EXPECT_EQ(input->describe()["decoder"], "image");
  // Ten frames a second from the one picture, paused or not.
  ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() >= 12; }));
  const Json report = input->playback();
  EXPECT_EQ(report["positionMs"], nullptr);
  EXPECT_EQ(report["durationMs"], nullptr);
  EXPECT_EQ(report["paused"], false);
}

// A still keeps its alpha as BGRA only when it has one; an opaque one stays
// planar, as a moving picture does.
TEST_F(FileHead, AStillIsBgraOnlyWithAlpha) {
  struct Case {
    std::string path;
    const char* format;
  };
  for (const Case& c : {Case{test::greyPng(), "I420"}, Case{test::alphaPng(), "BGRA"}}) {
    SCOPED_TRACE(c.path);
    InputSource source = fileSource(c.path);
    source.file.image = true;
    open(source);
    ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() >= 3; }));
    EXPECT_EQ(handoffFormat(), c.format);
    input->stop("next");
    input.reset();
    frames = std::make_shared<FrameBridge>();
  }
}

// A still crosses the chain (its crop, scale and look) once per change of
// its settings, not ten times a second; ten frames a second still leave it.
TEST_F(FileHead, AStillCrossesTheChainOncePerChange) {
  InputSource source = fileSource(test::stillPng());
  source.file.image = true;
  open(source);
  auto crossings = std::make_shared<std::atomic<int>>(0);
  GstElement* fit = gst_bin_get_by_name(GST_BIN(input->pipeline->pipeline), "fit-scale");
  ASSERT_NE(fit, nullptr);
  GstPad* pad = gst_element_get_static_pad(fit, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<std::shared_ptr<std::atomic<int>>*>(data)->get()->fetch_add(1);
        return GST_PAD_PROBE_OK;
      },
      new std::shared_ptr<std::atomic<int>>(crossings),
      [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(data); });
  gst_object_unref(pad);
  gst_object_unref(fit);

  // The mean of the first row's first channel, of the latest frame left.
  auto brightness = std::make_shared<std::atomic<int>>(-1);
  const int watch = frames->tap->subscribe(
      [brightness](GstBuffer* buffer, GstCaps*, uint64_t) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        int sum = 0;
        for (int i = 0; i < 64; ++i) sum += map.data[i * 4];
        gst_buffer_unmap(buffer, &map);
        brightness->store(sum / 64);
      },
      false);

  // Each step: what changes, and the size that then leaves the pipeline.
  struct Step {
    const char* what;
    std::function<void()> change;
    int width, height;
  };
  LookParams dim;
  dim.color.enabled = true;
  dim.color.brightness = -0.3f;
  LookParams bright = dim;
  bright.color.brightness = 0.3f;
  const Step steps[] = {
      {"the first picture", [] {}, 320, 240},
      {"a crop", [&] { input->setCrop(0.1, 0.1, 0, 0); }, 256, 240},
      {"a box half its size", [&] { input->setFit(128, 120); }, 128, 120},
      {"a look", [&] { input->setLook(dim); }, 128, 120},
      {"the look's settings alone", [&] { input->setLook(bright); }, 128, 120},
  };
  int lastBrightness = -1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int crossed = crossings->load();
    step.change();
    ASSERT_TRUE(pumpUntil([&] {
      return frames->width.load() == step.width && frames->height.load() == step.height &&
             crossings->load() > crossed;
    }));
    // Twenty frames more leave the pipeline; the picture crossed the chain
    // no more than the few times after the change.
    const uint64_t left = frames->frames.load();
    EXPECT_TRUE(pumpUntil([&] { return frames->frames.load() >= left + 20; }));
    EXPECT_LE(crossings->load() - crossed, 3);
    if (std::string(step.what) == "the look's settings alone") {
      EXPECT_GT(brightness->load(), lastBrightness + 20) << "the new settings are seen";
    }
    lastBrightness = brightness->load();
  }
  frames->tap->unsubscribe(watch);
}

TEST_F(FileHead, AFileEndsOnceEveryStreamHasEnded) {
  struct Case {
    std::string path;
    int streams;
    std::chrono::milliseconds notBefore;  // its longest stream
  };
  const Case cases[] = {
      {test::shortSoundMp4(), 2, 1900ms},  // its sound ends after 1 s
      {test::silentMp4(), 1, 1900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ends = 0;
    open(fileSource(c.path));
    ASSERT_TRUE(pumpUntil([&] { return ends == 1; }));
    EXPECT_GE(endedAt - openedAt, c.notBefore);
    EXPECT_EQ(input->fileContext->expectedEnds.load(), c.streams);
    EXPECT_EQ(input->playback()["ended"], true);
    EXPECT_FALSE(pumpUntil([&] { return ends > 1; }, 500ms)) << "it ends once";
    input->stop("next");
  }
}

TEST_F(FileHead, LoopingTurnedOnAtTheEndPlaysAgainAndTurnedOffEndsThePass) {
  open(fileSource(test::silentMp4()));
  ASSERT_TRUE(pumpUntil([&] { return ends == 1; }));
  input->setLoop(true);
  EXPECT_EQ(input->playback()["ended"], false);
  ASSERT_TRUE(pumpUntil([&] { return positionMs() >= 0 && positionMs() < 1000; }));
  // Past the end of one more pass: still playing, never ended.
  const auto restarted = std::chrono::steady_clock::now();
  EXPECT_FALSE(pumpUntil([&] { return ends > 1; }, 2500ms));
  EXPECT_EQ(input->playback()["ended"], false);
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 2500ms);

  input->setLoop(false);
  ASSERT_TRUE(pumpUntil([&] { return ends == 2; }, 5s)) << "ends with this pass";
  EXPECT_EQ(input->playback()["ended"], true);
  EXPECT_FALSE(pumpUntil([&] { return ends > 2; }, 2500ms)) << "and stays ended";
}

// Looping files in each container: every pass is sought while the one
// before still plays from the queues after the file's joins, so the loop
// point leaves no gap of more than one frame in the pictures' times beyond
// the worst ordinary interval, and the position, read from the picture
// handed over, wraps at each pass and never passes the duration (MPEG-TS
// times start at 125 ms).
TEST_F(FileHead, LoopsCostAtMostAFrameInEveryContainer) {
  for (const std::string& path :
       {test::clipTs(), test::clipMp4(), test::clipMkv(), test::clipWebm()}) {
    SCOPED_TRACE(path);
    struct Picture {
      int64_t arrivalNs;
      uint64_t pts;
      int64_t dueNs;  // running time + base time: when the picture is meant to be shown
    };
    auto pictures = std::make_shared<std::pair<std::mutex, std::vector<Picture>>>();
    const int consumer = frames->tap->subscribe(
        [pictures](GstBuffer* buffer, GstCaps*, uint64_t clockTime) {
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          std::lock_guard<std::mutex> lock(pictures->first);
          pictures->second.push_back(
              {std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
               GST_BUFFER_PTS(buffer), static_cast<int64_t>(clockTime)});
        },
        false);
    InputSource source = fileSource(path);
    source.file.loop = true;
    ends = 0;
    open(source);
    int wraps = 0;
    int64_t last = -1;
    ASSERT_TRUE(pumpUntil(
        [&] {
          const Json report = input->playback();
          if (!report["positionMs"].is_number()) return false;
          const auto position = report["positionMs"].get<int64_t>();
          if (last >= 0 && position < last - 1000) ++wraps;
          last = position;
          return wraps == 2;
        },
        15s));
    frames->tap->unsubscribe(consumer);
    EXPECT_EQ(ends, 0) << "a looping file never ends";

    std::lock_guard<std::mutex> lock(pictures->first);
    const std::vector<Picture>& seen = pictures->second;
    int64_t ordinary = 0, atLoop = 0, ordinaryDue = 0, atLoopDue = 0;
    int loops = 0;
    // The first second's intervals belong to the start, not to playing.
    for (size_t i = 30; i < seen.size(); ++i) {
      const int64_t interval = seen[i].arrivalNs - seen[i - 1].arrivalNs;
      const int64_t dueInterval = seen[i].dueNs - seen[i - 1].dueNs;
      if (seen[i].pts < seen[i - 1].pts) {
        ++loops;
        atLoop = std::max(atLoop, interval);
        atLoopDue = std::max(atLoopDue, dueInterval);
      } else {
        ordinary = std::max(ordinary, interval);
        ordinaryDue = std::max(ordinaryDue, dueInterval);
      }
    }
    EXPECT_GE(loops, 1);
    constexpr int64_t kFrameNs = 1'000'000'000 / 30;
    // A sanitized build takes the seek and the key frame after it a few
    // frames longer; still far from a restarted pipeline.
    constexpr int64_t kSlack = (test::kSanitizerSlowdown - 1) * kFrameNs;
    // The pictures' own times leave no gap over a frame at the loop point.
    EXPECT_LE(atLoopDue, ordinaryDue + kFrameNs + kSlack)
        << "ordinary intervals between due times up to " << ordinaryDue << " ns";
    // Nor does their arrival stall: the seek and the first picture after it
    // (a key frame) take a busy machine a little longer than an ordinary
    // picture, never as long as a restarted pipeline.
    EXPECT_LE(atLoop, ordinary + 3 * kFrameNs + kSlack)
        << "ordinary intervals up to " << ordinary << " ns";
    input->stop("next");
  }
}

TEST_F(FileHead, TrimPointsKeepTheStopAfterTheStart) {
  struct Case {
    int64_t inMs;
    int64_t outMs;
    int64_t startNs;
    int64_t stopNs;
  };
  const Case cases[] = {
      {2000, 1000, 2'000'000'000, 2'001'000'000},
      {0, -1, 0, -1},
      {1500, -1, 1'500'000'000, -1},
      {-5, 3000, 0, 3'000'000'000},
  };
  for (const Case& c : cases) {
    InputSource source = fileSource("/clips/a.mp4");
    source.file.inMs = c.inMs;
    source.file.outMs = c.outMs;
    InputPipeline pipeline("t", source, *findCompositionBackend("cpu"), test::gstreamer(), surfaces,
                           frames, nullptr);
    EXPECT_EQ(pipeline.trimStartNs(), c.startNs) << c.inMs << " " << c.outMs;
    EXPECT_EQ(pipeline.trimStopNs(), c.stopNs) << c.inMs << " " << c.outMs;
  }
}

TEST_F(FileHead, PlayAtShowsTheCuedPictureAtItsTimeAndAPastTimeAtOnce) {
  open(fileSource(test::clipMp4(), true));
  ASSERT_TRUE(pumpUntil([&] { return firstFrames >= 1; })) << "its paused picture";
  struct Case {
    double aheadMs;
    std::chrono::milliseconds notBefore;
    std::chrono::milliseconds within;
  };
  for (const Case& c : {Case{2000, 1950ms, 3500ms}, Case{-1000, 0ms, 1000ms}}) {
    SCOPED_TRACE(c.aheadMs);
    const uint64_t before = frames->frames.load();
    const auto asked = std::chrono::steady_clock::now();
    input->playAt(0, epochMsNow() + c.aheadMs);
    EXPECT_EQ(input->playback()["paused"], false);
    // The cued picture comes at once and again at its time; the next one
    // only after it.
    ASSERT_TRUE(pumpUntil([&] { return frames->frames.load() >= before + 3; }, 6s));
    const auto moved = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(moved, c.notBefore);
    EXPECT_LE(moved, c.within);
  }
}

TEST_F(FileHead, SoundAloneIsAFirstFrame) {
  open(fileSource(test::toneMka()));
  ASSERT_TRUE(pumpUntil([&] { return firstFrames == 1 && sound->received.load() >= 10; }));
  const Json report = input->playback();
  EXPECT_EQ(report["hasAudio"], true);
  EXPECT_EQ(report["hasVideo"], false);
  EXPECT_EQ(frames->frames.load(), 0u);
}

}  // namespace
}  // namespace tolvan

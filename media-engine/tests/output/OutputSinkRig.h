// What the output sink tests share: a picture tap and a mix tap, live test
// pipelines that feed them (640x360 pictures, sound in the mix format), an
// output maker whose events and pipeline reports are recorded, and small
// readers of the output's elements. GStreamer runs on the lean registry in
// these test processes, so no sound card or server is touched.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/MainLoop.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "output/OutputSink.h"
#include "support/CallbackRecorder.h"
#include "support/GstTest.h"
#include "support/LeanRegistry.h"
#include "support/MainLoopPump.h"
#include "support/StandInNdi.h"
#include "support/TestAudioDevices.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan::test {

inline constexpr const char* kPictureCaps =
    "video/x-raw, format=(string)I420, width=(int)640, height=(int)360, framerate=(fraction)30/1";
inline constexpr const char* kMixCaps =
    "audio/x-raw, format=(string)F32LE, rate=(int)48000, channels=(int)2, "
    "layout=(string)interleaved";

class OutputSinkTest : public GstTest {
 protected:
  static void SetUpTestSuite() { setUpSuite(leanRegistryEnv()); }
  // For fixtures whose tests need another registry profile.
  static void setUpSuite(const std::map<std::string, std::optional<std::string>>& profile) {
    useRegistryProfileHere(profile);
    GstTest::SetUpTestSuite();
    registerStandInNdi();
    registerTestAudioDevices();
  }

  void TearDown() override {
    outputs_.clear();
    feeds_.reset();
    setTestAudioDevices({});
    // Outputs stopped without waiting finish their teardown here.
    EXPECT_TRUE(pumpUntil([] { return ManagedPipeline::asyncTeardownsInFlight() == 0; }));
  }

  // Starts live test pipelines feeding both taps: pictures of `pictureCaps`
  // from videotestsrc's `pattern` (its nick; null: its default).
  void startFeeds(const char* pictureCaps = kPictureCaps, const char* pattern = nullptr) {
    feeds_ = std::make_unique<ManagedPipeline>("feeds", "test", ManagedPipeline::Callbacks{});
    PipelineError error;
    GstElement* video = feeds_->add("videotestsrc", "video", error);
    GstElement* videoCaps = feeds_->add("capsfilter", "video-caps", error);
    GstElement* audio = feeds_->add("audiotestsrc", "audio", error);
    GstElement* audioCaps = feeds_->add("capsfilter", "audio-caps", error);
    ASSERT_TRUE(video && videoCaps && audio && audioCaps) << error.message;
    g_object_set(video, "is-live", TRUE, nullptr);
    if (pattern) gst_util_set_object_arg(G_OBJECT(video), "pattern", pattern);
    g_object_set(audio, "is-live", TRUE, "samplesperbuffer", 480, "volume", 0.1, nullptr);
    setCaps(videoCaps, pictureCaps);
    setCaps(audioCaps, kMixCaps);
    GstElement* videoTapQueue = addTapBranch(*feeds_, "video-", videoTap, 2, error);
    GstElement* audioTapQueue = addTapBranch(*feeds_, "audio-", audioTap, 8, error);
    ASSERT_TRUE(videoTapQueue && audioTapQueue) << error.message;
    ASSERT_TRUE(feeds_->link(video, videoCaps, error) &&
                feeds_->link(videoCaps, videoTapQueue, error) &&
                feeds_->link(audio, audioCaps, error) &&
                feeds_->link(audioCaps, audioTapQueue, error))
        << error.message;
    ASSERT_TRUE(feeds_->start(error)) << error.message;
  }

  OutputSink& make(const std::string& id, OutputSpec spec, const char* backend = "cpu") {
    outputs_.push_back(std::make_unique<OutputSink>(
        id, std::move(spec), *findCompositionBackend(backend), videoTap, audioTap, surfaces,
        [this](const char* event, Json data) { events.emplace_back(event, std::move(data)); },
        [this](const std::string& pipelineId) { return recorders[pipelineId].callbacks(); }));
    return *outputs_.back();
  }
  void destroy(OutputSink& output) {
    std::erase_if(outputs_, [&output](const auto& held) { return held.get() == &output; });
  }

  static OutputSpec spec(const char* kind) {
    OutputSpec out;
    out.kind = kind;
    return out;
  }

  // Runs the main loop until every job posted before this call has run.
  static void settle() {
    bool done = false;
    postToMainLoop([&done] { done = true; });
    ASSERT_TRUE(pumpUntil([&done] { return done; }));
  }

  // The output's element of that name (a new reference), or null.
  static GstElement* element(const OutputSink& output, const char* name) {
    if (!output.pipeline()) return nullptr;
    return gst_bin_get_by_name(GST_BIN(output.pipeline()->pipeline), name);
  }
  static bool hasElement(const OutputSink& output, const char* name) {
    GstElement* found = element(output, name);
    if (found) gst_object_unref(found);
    return found != nullptr;
  }
  static uint64_t level(const OutputSink& output, const char* appsrc) {
    GstElement* src = element(output, appsrc);
    if (!src) return 0;
    guint64 buffers = 0;
    g_object_get(src, "current-level-buffers", &buffers, nullptr);
    gst_object_unref(src);
    return buffers;
  }
  static uint64_t count(const OutputSink& output, const char* key) {
    return output.describe()[key].get<uint64_t>();
  }

  static void setCaps(GstElement* filter, const char* text) {
    GstCaps* caps = gst_caps_from_string(text);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
  }

  // The events sent as output.stateChanged, their data only.
  std::vector<Json> stateEvents() const {
    std::vector<Json> out;
    for (const auto& [name, data] : events) {
      if (name == "output.stateChanged") out.push_back(data);
    }
    return out;
  }

  std::shared_ptr<MediaTap> videoTap = std::make_shared<MediaTap>();
  std::shared_ptr<MediaTap> audioTap = std::make_shared<MediaTap>();
  VideoSurfaceManager surfaces;
  std::vector<std::pair<std::string, Json>> events;
  std::map<std::string, CallbackRecorder> recorders;

 private:
  std::unique_ptr<ManagedPipeline> feeds_;
  std::vector<std::unique_ptr<OutputSink>> outputs_;
};

}  // namespace tolvan::test

// The processing chain of real test-signal input pipelines: crop, conversion,
// look, rotation, window cut and, with headless GL, the upload route. Caps
// and pixels are checked where the frames leave the pipeline.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/MainLoop.h"
#include "input/BoxRoute.h"
#include "input/InputPipeline.h"
#include "input/LookProcessor.h"
#include "production/FrameBridge.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "surface/VideoSurfaceManager.h"

namespace tolvan {
namespace {

using test::gstreamer;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

InputSource testSignal(int width, int height, const std::string& format = "NV12", int fps = 30) {
  InputSource source;
  source.kind = InputSource::kTestSignal;
  // Part of this pattern changes from frame to frame, so a test that compares pixels has to choose
  // another one.
  source.testSignal.pattern = "smpte";
  source.sourceMode.format = format;
  source.sourceMode.width = width;
  source.sourceMode.height = height;
  source.sourceMode.rateNumerator = fps;
  source.sourceMode.rateDenominator = 1;
  return source;
}

// Runs every main-loop job posted before this call.
void flushMainLoop() {
  // Needed before checking that a callback did not come: a count of zero proves nothing while its
  // job may still be waiting in the queue.
  bool done = false;
  postToMainLoop([&done] { done = true; });
  ASSERT_TRUE(test::pumpUntil([&] { return done; }));
}

// What leaves a pipeline (its frame bridge's tap) or enters its chain (the
// source tap): the caps of the latest frame and, when asked, its pixels.
class FrameWatch {
 public:
  // Subscribes at once, with a callback that holds this object's address. The members are
  // initialized before the constructor's body runs, so a frame arriving during subscribe finds
  // them ready.
  FrameWatch(std::shared_ptr<MediaTap> tap, bool keepPixels)
      : tap_(std::move(tap)), keepPixels_(keepPixels) {
    id_ = tap_->subscribe(
        [this](GstBuffer* buffer, GstCaps* caps, uint64_t) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Counted before the caps are parsed, so a frame whose caps are no raw video still adds
          // to the count while size and format keep their earlier values.
          ++frames_;
          GstVideoInfo info;
          if (!gst_video_info_from_caps(&info, caps)) return;
          width_ = GST_VIDEO_INFO_WIDTH(&info);
          height_ = GST_VIDEO_INFO_HEIGHT(&info);
          format_ = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
          rate_ = std::to_string(GST_VIDEO_INFO_FPS_N(&info)) + "/" +
                  std::to_string(GST_VIDEO_INFO_FPS_D(&info));
          if (!keepPixels_) return;
          // Packed rows of an RGBA frame.
          GstVideoFrame frame;
          if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;
          // Assumes four bytes a pixel in a single plane. The copied pixels therefore mean
          // something only while format() is RGBA, although frames of other formats are copied as
          // well.
          const size_t row = static_cast<size_t>(width_) * 4;
          pixels_.resize(row * static_cast<size_t>(height_));
          for (int y = 0; y < height_; ++y) {
            // Copies row by row because the mapped frame may pad its rows. In the copy, row y
            // starts at y times the packed row length: for a width of 320 that is 1,280 bytes a
            // row.
            std::memcpy(pixels_.data() + row * y,
                        static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                            static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)) * y,
                        row);
          }
          gst_video_frame_unmap(&frame);
        },
        false);
  }
  // The callback writes into this object, so the subscription has to end before the members are
  // destroyed.
  ~FrameWatch() { tap_->unsubscribe(id_); }

  // Pumps the main loop until a frame `fresh` frames after now has the size.
  bool waitFor(int width, int height, int fresh = 2) {
    // Frames made with the old setting may still be on their way when a test changes something,
    // hence two fresh ones by default. With fresh at 0 the latest frame seen already counts.
    const int after = frames() + fresh;
    return test::pumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      // Count and size are read under one lock, so they describe the same frame.
      return frames_ >= after && width_ == width && height_ == height;
    });
  }
  // Pumps the main loop until `count` more frames came.
  bool waitFrames(int count) {
    const int after = frames() + count;
    return test::pumpUntil([&] { return frames() >= after; });
  }
  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::string format() {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
  }
  std::string rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  // Returns a copy of the latest frame. Two watches read one after the other can hold different
  // frames, so comparing them needs a picture that stands still.
  std::vector<uint8_t> pixels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pixels_;
  }

 private:
  std::shared_ptr<MediaTap> tap_;
  const bool keepPixels_;
  int id_ = 0;
  std::mutex mutex_;
  int frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string format_;
  std::string rate_;
  std::vector<uint8_t> pixels_;
};

// Counts what passes an element's pad and meets `counted`.
class PadCount {
 public:
  using Counted = bool (*)(GstPadProbeInfo*);
  // The probe gets this object's address and no destroy function, so the object must stay in place
  // until its destructor removes the probe. The type decides what `counted` receives, and the two
  // must fit together.
  PadCount(GstElement* element, const char* pad, GstPadProbeType type, Counted counted)
      : pad_(gst_element_get_static_pad(element, pad)), counted_(counted) {
    probe_ = gst_pad_add_probe(
        pad_, type,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          auto* self = static_cast<PadCount*>(data);
          if (self->counted_(info)) ++self->count;
          // Lets the item pass whatever the answer was, so counting does not change the stream.
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
  }
  ~PadCount() {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  // Atomic because the probe can run on a streaming thread while the test reads the count.
  std::atomic<int> count{0};

 private:
  GstPad* pad_;
  const Counted counted_;
  gulong probe_ = 0;
};

// Reads the probe's data as an event, so it may be used only with a probe type that delivers
// events.
bool isCapsEvent(GstPadProbeInfo* info) {
  return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_CAPS;
}

// A caps query answered with no caps at all.
bool isEmptyCapsAnswer(GstPadProbeInfo* info) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return false;
  // Parsing the result lends the caps without a new reference, so they must not be unreffed here.
  GstCaps* caps = nullptr;
  gst_query_parse_caps_result(query, &caps);
  // Null caps count as empty too. The probe must therefore see the query after it was answered, or
  // each unanswered one would be counted.
  return !caps || gst_caps_is_empty(caps);
}

// Holds the streaming thread inside the next caps query that reaches an
// element's sink pad, until released: the element before it is then between
// the two halves of its own answer.
class CapsQueryHold {
 public:
  explicit CapsQueryHold(GstElement* element) : pad_(gst_element_get_static_pad(element, "sink")) {
    // The probe owns a heap copy of the shared pointer, freed by the destroy function. The state
    // thus stays alive for a streaming thread still inside the probe when this object is
    // destroyed.
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, onQuery,
                               new std::shared_ptr<State>(state_),
                               [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~CapsQueryHold() {
    // Releasing comes first: the streaming thread may be waiting inside the probe, and shutting
    // the pipeline down could not finish while it is held there.
    release();
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  bool waitHeld() { return test::pumpUntil([&] { return state_->held.load(); }); }
  void release() {
    // The flag is set under the waiter's mutex, so a thread that has just tested it cannot go to
    // sleep and miss the wake-up. Calling this twice does no harm.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
  };
  static GstPadProbeReturn onQuery(GstPad*, GstPadProbeInfo* info, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    // The exchange lets exactly one caps query be held; later ones pass at once. Other queries are
    // sorted out first and do not use up the hold.
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS || state.held.exchange(true)) {
      return GST_PAD_PROBE_OK;
    }
    std::unique_lock<std::mutex> lock(state.mutex);
    // The limit of 30 seconds keeps a streaming thread from waiting forever if nobody releases it.
    // The predicate also covers a release that came before the wait.
    state.wake.wait_for(lock, std::chrono::seconds(30), [&] { return state.released; });
    return GST_PAD_PROBE_OK;
  }

  GstPad* pad_;
  gulong probe_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Holds one input for the length of a test, with its window changes counted and its failures
// collected. The helpers read properties back from the running elements, so the tests see what the
// graph really uses and not just what was asked.
class InputProcessingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The counters the events write to are declared after the input and destroyed before it, so
    // the input is stopped while they still exist. The pointer is null when a test was skipped or
    // ended before creating one.
    if (input) input->stop("test over");
  }

  // Starts the input; false when it failed.
  bool start(InputSource source, const std::string& backend = "cpu") {
    // The backend must be a known id, since the lookup's result is dereferenced. A refused start
    // is recorded as a failure here, and the false result lets the caller's assertion end the
    // test.
    input = std::make_unique<InputPipeline>("sig", std::move(source),
                                            *findCompositionBackend(backend), gstreamer(), surfaces,
                                            bridge, nullptr);
    InputPipeline::Events events;
    events.windowChanged = [this] { ++windowChanges; };
    events.failed = [this](const std::string& message) { failures.push_back(message); };
    PipelineError error;
    if (!input->start({}, std::move(events), error)) {
      ADD_FAILURE() << error.message;
      return false;
    }
    return true;
  }

  // Hands out a borrowed pointer, valid only while the pipeline holds the element, and null when
  // there is none. Callers must not unref it.
  GstElement* element(const char* name) {
    GstElement* found = gst_bin_get_by_name(GST_BIN(input->pipeline->pipeline), name);
    if (found) gst_object_unref(found);  // the pipeline keeps it
    return found;
  }
  // "left right top bottom" of a videocrop or videobox.
  std::string margins(const char* name) {
    // Both elements use the same four property names. A positive value cuts pixels away; on a
    // videobox a negative one adds a border of that width instead.
    gint left = 0, right = 0, top = 0, bottom = 0;
    g_object_get(element(name), "left", &left, "right", &right, "top", &top, "bottom", &bottom,
                 nullptr);
    return std::to_string(left) + " " + std::to_string(right) + " " + std::to_string(top) + " " +
           std::to_string(bottom);
  }
  std::string capsOf(const char* name) {
    GstCaps* caps = nullptr;
    g_object_get(element(name), "caps", &caps, nullptr);
    gchar* text = gst_caps_to_string(caps);
    std::string out = text;
    g_free(text);
    gst_caps_unref(caps);
    return out;
  }
  // A setting changed while running takes effect at the next frame.
  bool capsBecome(const char* name, const std::string& caps) {
    // Polled because the new caps are set from the stream and not by the call that asked for them.
    return test::pumpUntil([&] { return capsOf(name) == caps; });
  }
  std::string flipMethod() {
    GstElement* flip = element("rotate-flip");
    gint method = 0;
    g_object_get(flip, "method", &method, nullptr);
    // The property's enum type is looked up at run time, so the method can be compared by its
    // short name instead of a bare number. The name is copied before the class reference is given
    // back.
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(flip), "method");
    auto* values = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
    const std::string nick = g_enum_get_value(values, method)->value_nick;
    g_type_class_unref(values);
    return nick;
  }
  // The names of the elements from `first` to the hand-off, in the order
  // frames pass them.
  std::vector<std::string> chainFrom(const char* first) {
    // Walks from source pad to peer to parent element. It ends at an element without a static
    // source pad; the tee has none, as its outputs are requested, so it closes the list.
    std::vector<std::string> names;
    GstElement* current = element(first);
    while (current) {
      names.push_back(GST_OBJECT_NAME(current));
      GstPad* src = gst_element_get_static_pad(current, "src");
      if (!src) break;
      GstPad* peer = gst_pad_get_peer(src);
      gst_object_unref(src);
      if (!peer) break;
      current = gst_pad_get_parent_element(peer);
      gst_object_unref(peer);
      // Dropping the reference right away is fine because the pipeline still holds the element;
      // the pointer serves the next round.
      if (current) gst_object_unref(current);
    }
    return names;
  }

  VideoSurfaceManager surfaces;
  std::shared_ptr<FrameBridge> bridge = std::make_shared<FrameBridge>();
  std::unique_ptr<InputPipeline> input;
  int windowChanges = 0;
  std::vector<std::string> failures;
};

TEST_F(InputProcessingTest, AnIdleChainLeavesEveryFrameAsTheSourceMadeIt) {
  ASSERT_TRUE(start(testSignal(320, 240)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(320, 240));
  EXPECT_EQ(out.format(), "NV12");
  EXPECT_EQ(chainFrom("caps"),
            (std::vector<std::string>{"caps", "crop", "fit-scale", "fit-caps", "look-convert",
                                      "look-caps", "rotate-flip", "rotate-scale", "rotate-caps",
                                      "rotate-window", "rotate-window-caps", "tee"}));
  // ANY restricts nothing, so the filters leave the source's format and size alone.
  EXPECT_EQ(capsOf("fit-caps"), "ANY");
  EXPECT_EQ(capsOf("look-caps"), "ANY");
  EXPECT_EQ(capsOf("rotate-caps"), "ANY");
  // No stage copies a frame while it has nothing to do.
  for (const char* name :
       {"crop", "fit-scale", "look-convert", "rotate-flip", "rotate-scale", "rotate-window"}) {
    // In passthrough an element hands on the same buffer untouched. An idle stage that left this
    // mode would cost a copy of each frame without changing the picture.
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(element(name)))) << name;
  }
  EXPECT_EQ(element("rate"), nullptr);
  EXPECT_EQ(element("scale"), nullptr);
  EXPECT_EQ(element("upload"), nullptr);
  EXPECT_EQ(input->outputWidth, 320);
  EXPECT_EQ(input->outputHeight, 240);
}

TEST_F(InputProcessingTest, CropsApplyWhileRunningAndOnlyWhenEnoughIsLeft) {
  ASSERT_TRUE(start(testSignal(1920, 1080)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(1920, 1080));

  struct Case {
    double left, right, top, bottom;
    int width, height;  // what leaves the pipeline afterwards
    const char* why;
  };
  // The order matters, because refused crops are recognized by the size of the one before. 0.1 of
  // 1920 is 192, leaving 1536. 0.95 of 1920 is 1824, leaving 96, which is still enough, while 10
  // rows are not.
  const Case cases[] = {
      {0.1, 0.1, 0, 0, 1536, 1080, "192 pixels each side"},
      {0.5, 0.5, 0, 0, 1536, 1080, "nothing would be left: the previous crop stays"},
      {0, 0, 0.5, 0.49, 1536, 1080, "10 rows would be left: the previous crop stays"},
      {0.97, 0, 0, 0, 96, 1080, "0.97 counts as 0.95"},
      {0, 0, 0.25, 0.25, 1920, 540, "a new crop replaces the old one"},
      {0, 0, 0, 0, 1920, 1080, "no crop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    input->setCrop(c.left, c.right, c.top, c.bottom);
    EXPECT_TRUE(out.waitFor(c.width, c.height));
    EXPECT_EQ(input->outputWidth, c.width);
    EXPECT_EQ(input->outputHeight, c.height);
  }
  input->setCrop(0.97, 0, 0, 0);
  // The stored value is the limited one, not the 0.97 that was asked for.
  EXPECT_EQ(input->cropLeft, 0.95);
  EXPECT_TRUE(failures.empty());
}

// The fit scales what the crop leaves down to cover the size it is drawn at,
// keeping its shape, and never up.
TEST_F(InputProcessingTest, TheFitScalesTheCroppedPictureDownToCoverItsBoxKeepingItsShape) {
  ASSERT_TRUE(start(testSignal(1920, 1080)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(1920, 1080));

  struct Case {
    double cropLeft, cropRight;
    int32_t fitWidth, fitHeight;
    int32_t width, height;  // what leaves the pipeline afterwards
    int32_t keptWidth;      // the crop's width, reported while it is scaled; 0: not scaled
    const char* why;
  };
  // The larger of the two ratios wins, so both sides are covered. For 640x720 these are 1/3 and
  // 2/3, giving 1280x720. For 333x187 the width decides with 0.1734, giving 333 x 187.3, then
  // 334x188 in even numbers. For 3840x2160 the ratio is 2, so nothing is scaled.
  const Case cases[] = {
      {0, 0, 1280, 720, 1280, 720, 1920, "a box of its shape"},
      {0, 0, 640, 720, 1280, 720, 1920, "a taller box: its height is covered"},
      {0, 0, 333, 187, 334, 188, 1920, "odd sizes: even ones that cover them"},
      {0.25, 0.25, 480, 540, 480, 540, 960, "the cropped half, scaled by half"},
      {0, 0, 3840, 2160, 1920, 1080, 0, "a box larger than the picture: as it is"},
      {0, 0, 0, 0, 1920, 1080, 0, "no fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    input->setCrop(c.cropLeft, c.cropRight, 0, 0);
    // The fit is worked out from what the crop leaves. With a quarter gone on both sides 960x1080
    // remains, and 480x540 is exactly half of that.
    input->setFit(c.fitWidth, c.fitHeight);
    // Checked before waiting for a frame: the reported size follows from the call itself, while
    // the frames catch up later.
    EXPECT_EQ(input->outputWidth, c.width);
    EXPECT_EQ(input->outputHeight, c.height);
    EXPECT_TRUE(out.waitFor(c.width, c.height)) << out.format();
    if (c.keptWidth > 0) {
      // No case crops rows, so the height before the fit stays 1080 throughout.
      EXPECT_EQ(input->beforeFit(), std::make_pair(c.keptWidth, 1080));
    } else {
      EXPECT_EQ(input->beforeFit(), std::nullopt);
    }
  }
  EXPECT_EQ(capsOf("fit-caps"), "ANY") << "nothing to scale: nothing to negotiate";
  EXPECT_TRUE(failures.empty());
}

// Frames of the crop in effect at the scale before still show what the
// crop keeps; once the crop changes, they don't.
TEST_F(InputProcessingTest, FramesOfTheCropInEffectAtAnEarlierScaleStillShowIt) {
  using Sizes = std::vector<std::pair<int32_t, int32_t>>;
  ASSERT_TRUE(start(testSignal(1920, 1080)));
  input->setFit(1280, 720);
  input->setFit(640, 360);
  // The list ends with the unscaled size, as the input would have left at it before the first fit.
  EXPECT_EQ(input->sizesOfCropInEffect(), (Sizes{{640, 360}, {1280, 720}, {1920, 1080}}))
      << "the size now first, then the newest before; never 960x540, which it never left at";
  EXPECT_EQ(input->beforeFit(), std::make_pair(1920, 1080));
  input->setCrop(0.25, 0.25, 0, 0);
  // The crop leaves 960x1080. Covering 640x360 takes the larger of 640/960 and 360/1080, which is
  // 2/3, so the frames become 640x720. The earlier sizes are dropped because they belong to the
  // old crop.
  EXPECT_EQ(input->sizesOfCropInEffect(), (Sizes{{640, 720}})) << "the others show another crop";
  EXPECT_EQ(input->beforeFit(), std::make_pair(960, 1080));
}

TEST_F(InputProcessingTest, AConversionTargetAddsRateAndScaleAndDeliversItsSizeAndRate) {
  InputSource source = testSignal(1920, 1080);
  source.conversionTarget = CameraModeRequest{1280, 720, 15, 1, "", true};
  ASSERT_TRUE(start(source));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(1280, 720));
  EXPECT_EQ(out.rate(), "15/1");
  // The rate comes straight after the source's caps, so frames that will be dropped are not scaled
  // first.
  EXPECT_EQ(chainFrom("caps").at(1), "rate");
  EXPECT_EQ(chainFrom("rate"),
            (std::vector<std::string>{"rate", "rate-caps", "scale", "scale-caps", "crop",
                                      "fit-scale", "fit-caps", "look-convert", "look-caps",
                                      "rotate-flip", "rotate-scale", "rotate-caps",
                                      "rotate-window", "rotate-window-caps", "tee"}));
  // The crop works on the converted frame.
  EXPECT_EQ(input->frameWidth, 1280);
  // A quarter of the converted 1280 pixels is 320 on each side, which leaves 640. Taken from the
  // source's 1920 pixels it would have left 960.
  input->setCrop(0.25, 0.25, 0, 0);
  EXPECT_TRUE(out.waitFor(640, 720));
}

TEST_F(InputProcessingTest, ATargetTheSourceAlreadyMeetsAddsNoConversion) {
  InputSource source = testSignal(640, 360);
  // 60/2 equals the source's 30/1, so rates have to be compared by value and not by numerator and
  // denominator.
  source.conversionTarget = CameraModeRequest{640, 360, 60, 2, "", true};
  ASSERT_TRUE(start(source));
  EXPECT_EQ(chainFrom("caps").at(1), "crop");
}

TEST_F(InputProcessingTest, RightAnglesTurnWithTheFlipElementAlone) {
  ASSERT_TRUE(start(testSignal(1920, 1080)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(1920, 1080));
  struct Case {
    double degrees;
    const char* method;
    int width, height;
  };
  // 450 degrees is one full turn and 90 more. 359.995 is near enough to a full turn to count as no
  // rotation, which avoids the costly free-angle route for a rounding error.
  const Case cases[] = {{90, "clockwise", 1080, 1920},
                        {180, "rotate-180", 1920, 1080},
                        {-90, "counterclockwise", 1080, 1920},
                        {450, "clockwise", 1080, 1920},
                        {359.995, "none", 1920, 1080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    input->setRotation(c.degrees, 0, 0, std::nullopt, 1920, 1080);
    EXPECT_TRUE(out.waitFor(c.width, c.height));
    EXPECT_EQ(flipMethod(), c.method);
    // The box route stays out of the chain, so a right angle needs neither a border nor an alpha
    // channel.
    EXPECT_FALSE(input->boxRoute->linked.load());
    EXPECT_EQ(out.format(), "NV12") << "no conversion for a right angle";
  }
  // The last case leaves exactly zero stored, not 359.995.
  EXPECT_EQ(input->rotationDegrees, 0.0);
}

TEST_F(InputProcessingTest, AFreeAngleTurnsInsideATransparentBoxLinkedInAndOutWhileRunning) {
  ASSERT_TRUE(start(testSignal(1920, 1080)));
  FrameWatch out(bridge->tap, true);
  ASSERT_TRUE(out.waitFor(1920, 1080));

  input->setRotation(30, 0, 0, std::nullopt, 1920, 1080);
  // The box must hold the turned picture. Its width is 1920 x cos 30 + 1080 x sin 30 = 2202.8 and
  // its height 1920 x sin 30 + 1080 x cos 30 = 1895.3. Whole margins on both sides bring this to
  // 2204x1896.
  ASSERT_TRUE(out.waitFor(2204, 1896));
  EXPECT_EQ(out.format(), "RGBA");
  EXPECT_TRUE(input->boxRoute->linked.load());
  EXPECT_EQ(flipMethod(), "none");
  EXPECT_EQ(capsOf("look-caps"), "video/x-raw, format=(string)RGBA");
  EXPECT_EQ(capsOf("rotate-caps"),
            "video/x-raw, format=(string)RGBA, width=(int)1920, height=(int)1080, "
            "pixel-aspect-ratio=(fraction)1/1");
  // Negative margins add border: (2202.8 - 1920) / 2 = 141.4 becomes 142 and (1895.3 - 1080) / 2 =
  // 407.7 becomes 408. Then 1920 + 284 = 2204 and 1080 + 816 = 1896.
  EXPECT_EQ(margins("rotate-box"), "-142 -142 -408 -408");
  const std::vector<uint8_t> frame = out.pixels();
  ASSERT_EQ(frame.size(), 2204u * 1896u * 4u);
  // Alpha is the fourth byte of a pixel. The corners of the box lie outside the turned picture and
  // must be transparent, so that whatever is drawn below shows through.
  auto alpha = [&](int x, int y) { return frame[(static_cast<size_t>(y) * 2204 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(2203, 0), 0);
  EXPECT_EQ(alpha(0, 1895), 0);
  EXPECT_EQ(alpha(2203, 1895), 0);
  EXPECT_EQ(alpha(1102, 948), 255) << "the picture itself stays opaque";

  {
    // Calls that change nothing in the graph never renegotiate it: the same
    // call, and a box of the frame's own shape and size.
    PadCount caps(element("rotate-window-caps"), "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                  isCapsEvent);
    input->setRotation(30, 0, 0, std::nullopt, 1920, 1080);
    input->setRotation(30, 1920, 1080, std::nullopt, 1920, 1080);
    // One pixel more in 1920 is too small a difference in shape to count as another box.
    input->setRotation(30, 1921, 1080, std::nullopt, 1920, 1080);
    ASSERT_TRUE(out.waitFrames(5));
    // The probe sits on the last filter of the chain, so a renegotiation that changed caps
    // upstream would pass it as a caps event. It is removed at the end of this block, before the
    // changes that do renegotiate.
    EXPECT_EQ(caps.count.load(), 0);
  }

  // A box of another shape gives the picture that shape before it turns.
  input->setRotation(30, 960, 960, std::nullopt, 1920, 1080);
  EXPECT_TRUE(capsBecome("rotate-caps",
                         "video/x-raw, format=(string)RGBA, width=(int)960, height=(int)960, "
                         "pixel-aspect-ratio=(fraction)1/1"));

  input->setRotation(0, 0, 0, std::nullopt, 1920, 1080);
  ASSERT_TRUE(out.waitFor(1920, 1080));
  // Unlinking the box also has to reset its margins and free the format filter, or NV12 frames
  // could not pass again.
  EXPECT_FALSE(input->boxRoute->linked.load());
  EXPECT_EQ(out.format(), "NV12");
  EXPECT_EQ(margins("rotate-box"), "0 0 0 0");
  EXPECT_EQ(capsOf("look-caps"), "ANY");

  // Turning the other way needs the same box, since only the sizes of sine and cosine matter. The
  // point here is that the route can be linked a second time.
  input->setRotation(-30, 0, 0, std::nullopt, 1920, 1080);
  EXPECT_TRUE(out.waitFor(2204, 1896)) << "and in again";
  EXPECT_TRUE(input->boxRoute->linked.load());
  EXPECT_TRUE(failures.empty());
}

TEST_F(InputProcessingTest, ATurnedFrameIsCutToTheVisiblePartOfItsWindow) {
  ASSERT_TRUE(start(testSignal(800, 600)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(800, 600));

  // Wholly inside the picture: nothing is cut and nobody is told.
  input->setRotation(180, 0, 0, PixelRect{100, 100, 400, 300}, 1920, 1080);
  // The frame size stays the same in this case, so there is no new size to wait for. A few frames
  // and a flush give an unwanted report time to show up.
  ASSERT_TRUE(out.waitFrames(3));
  flushMainLoop();
  EXPECT_EQ(windowChanges, 0);
  EXPECT_EQ(margins("rotate-window"), "0 0 0 0");
  EXPECT_FALSE(input->visibleWindow);

  // Partly left of it: the frame's left quarter goes (sx = 0.5 window
  // pixels per frame pixel, 100 window pixels outside).
  input->setRotation(180, 0, 0, PixelRect{-100, 0, 400, 300}, 1920, 1080);
  // The 800 pixels of the frame fill a 400 pixel window, so 100 window pixels outside are 200
  // frame pixels. Cutting them leaves 800 - 200 = 600 columns.
  EXPECT_TRUE(out.waitFor(600, 600));
  EXPECT_EQ(margins("rotate-window"), "200 0 0 0");
  ASSERT_TRUE(input->visibleWindow);
  // The visible part is given in picture coordinates: it starts at the picture's edge and is 400 -
  // 100 = 300 wide.
  EXPECT_EQ(*input->visibleWindow, (PixelRect{0, 0, 300, 300}));
  ASSERT_TRUE(test::pumpUntil([&] { return windowChanges == 1; }));

  // Moving it further in changes the visible window again; back inside ends
  // the cut.
  input->setRotation(180, 0, 0, PixelRect{-50, 0, 400, 300}, 1920, 1080);
  // Now 50 window pixels lie outside, which are 100 frame pixels, so 700 columns remain.
  EXPECT_TRUE(out.waitFor(700, 600));
  ASSERT_TRUE(test::pumpUntil([&] { return windowChanges == 2; }));
  input->setRotation(180, 0, 0, PixelRect{0, 0, 400, 300}, 1920, 1080);
  EXPECT_TRUE(out.waitFor(800, 600));
  // The end of a cut is reported as well, because the owner would otherwise go on drawing into the
  // smaller window.
  ASSERT_TRUE(test::pumpUntil([&] { return windowChanges == 3; }));
  EXPECT_FALSE(input->visibleWindow);
}

// A look that changes pixels through both sharpening and color, used wherever a test needs an
// active one.
LookParams brightLook() {
  LookParams look;
  look.sharpen = 0.3f;
  look.color.enabled = true;
  look.color.brightness = 0.1f;
  look.color.saturation = 1.5f;
  return look;
}

// The source already delivers RGBA, so no color conversion can alter the pixels and the look is
// the only possible difference between the two watches.
TEST_F(InputProcessingTest, AnActiveLookGivesThePixelsOfTheProcessorAlone) {
  InputSource source = testSignal(320, 240, "RGBA");
  source.testSignal.pattern = "colors";  // unlike "smpte", the same in every frame
  ASSERT_TRUE(start(source));
  FrameWatch in(bridge->sourceTap, true);
  FrameWatch out(bridge->tap, true);
  ASSERT_TRUE(out.waitFor(320, 240));
  ASSERT_TRUE(in.waitFrames(2));
  EXPECT_EQ(out.pixels(), in.pixels()) << "without a look frames pass untouched";

  // Frames already past the look when it changes still come out as they
  // were; the ones after them must match.
  std::vector<uint8_t> expected = in.pixels();
  LookProcessor alone(1);
  alone.set(brightLook());
  // Works in place on packed rows of 320 x 4 = 1,280 bytes, the layout in which the watch stores
  // them.
  alone.process(expected.data(), 320, 240, 320 * 4);
  // Guards the comparison below: a look that changed nothing would match even if the pipeline
  // ignored it.
  ASSERT_NE(expected, in.pixels());
  input->setLook(brightLook());
  EXPECT_TRUE(input->lookActive);
  EXPECT_TRUE(test::pumpUntil([&] { return out.pixels() == expected; }));

  input->setLook(LookParams{});
  EXPECT_FALSE(input->lookActive);
  EXPECT_TRUE(test::pumpUntil([&] { return out.pixels() == in.pixels(); }));
}

TEST_F(InputProcessingTest, AnActiveLookTurnsTheFramesToRgbaAndAnInactiveOneLeavesTheirFormat) {
  ASSERT_TRUE(start(testSignal(320, 240, "NV12")));
  FrameWatch out(bridge->tap, false);
  LookParams inactive;
  inactive.lut.stage = 2;  // without a table
  // A table stage without a table has nothing to apply, so the look must count as inactive and
  // leave the frames in NV12.
  input->setLook(inactive);
  ASSERT_TRUE(out.waitFor(320, 240));
  EXPECT_EQ(out.format(), "NV12");
  EXPECT_EQ(capsOf("look-caps"), "ANY");

  input->setLook(brightLook());
  ASSERT_TRUE(test::pumpUntil([&] { return out.format() == "RGBA"; }));
  EXPECT_EQ(capsOf("look-caps"), "video/x-raw, format=(string)RGBA");

  // A free angle keeps RGBA after the look goes; a right angle doesn't.
  input->setRotation(30, 0, 0, std::nullopt, 1920, 1080);
  // The angle is set before the look goes, so RGBA is needed without a break and the filter must
  // not fall back to ANY in between.
  input->setLook(LookParams{});
  // 320 x cos 30 + 240 x sin 30 = 397.1, and with margins of 39 on each side 398. The height is
  // 320 x sin 30 + 240 x cos 30 = 367.8, and with margins of 64 it is 368.
  ASSERT_TRUE(out.waitFor(398, 368));
  EXPECT_EQ(out.format(), "RGBA");
  EXPECT_EQ(capsOf("look-caps"), "video/x-raw, format=(string)RGBA");
  input->setRotation(90, 0, 0, std::nullopt, 1920, 1080);
  EXPECT_TRUE(out.waitFor(240, 320));
  ASSERT_TRUE(test::pumpUntil([&] { return out.format() == "NV12"; }));
  EXPECT_EQ(capsOf("look-caps"), "ANY");
  EXPECT_TRUE(failures.empty());
}

// videoflip reads its method once for each half of a caps query: a turn
// asked from the main loop between the two halves made the answer empty. The
// frame was lost, or, when the source itself was asking, it stopped for good
// with "not-negotiated". Asked while the chain negotiates, a turn now waits
// for the next frame.
TEST_F(InputProcessingTest, ATurnAskedWhileTheChainNegotiatesWaitsForTheNextFrame) {
  ASSERT_TRUE(start(testSignal(320, 240)));
  FrameWatch out(bridge->tap, false);
  ASSERT_TRUE(out.waitFor(320, 240));
  // For a query the pull flag selects the way back, when the answer is filled in. On the way out
  // there is no result yet, and the check would take that for an empty answer.
  PadCount empty(element("rotate-flip"), "sink",
                 static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM |
                                              GST_PAD_PROBE_TYPE_PULL),
                 isEmptyCapsAnswer);
  struct Case {
    double from, to;
    int width, height;  // after the turn
  };
  // Each case starts where the one before ended. All of them are quarter turns, so a turn that was
  // lost shows in the frame size.
  const Case cases[] = {{0, 90, 240, 320}, {90, 180, 320, 240}, {180, 270, 240, 320}};
  bool look = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    input->setRotation(c.from, 0, 0, std::nullopt, 1920, 1080);
    ASSERT_TRUE(out.waitFor(c.height, c.width));  // each turn swaps the sides
    {
      // The scaler follows the flip element directly. Holding a query on its sink pad therefore
      // stops the flip element after it has read its method for the first half and before the
      // second.
      CapsQueryHold hold(element("rotate-scale"));
      // Turning the look on or off makes the chain negotiate through the
      // flip element.
      look = !look;
      input->setLook(look ? brightLook() : LookParams{});
      // The turn is asked only once the streaming thread is known to be held; asked earlier, it
      // could take effect before the negotiation and prove nothing. The end of this block releases
      // the thread.
      ASSERT_TRUE(hold.waitHeld());
      input->setRotation(c.to, 0, 0, std::nullopt, 1920, 1080);
    }
    EXPECT_TRUE(out.waitFor(c.width, c.height));
    // The look change that started the negotiation must come through as well, not just the turn.
    EXPECT_TRUE(test::pumpUntil([&] { return out.format() == (look ? "RGBA" : "NV12"); }));
    EXPECT_EQ(empty.count.load(), 0);
    ASSERT_TRUE(failures.empty()) << failures.front();
  }
}

TEST_F(InputProcessingTest, CropAndLookSetBeforeTheStartApplyFromTheFirstFrame) {
  // Does without the start helper, which creates and starts an input in one go and would leave no
  // room for settings in between.
  input = std::make_unique<InputPipeline>("sig", testSignal(640, 480),
                                          *findCompositionBackend("cpu"), gstreamer(), surfaces,
                                          bridge, nullptr);
  input->setCrop(0.25, 0.25, 0, 0);
  input->setLook(brightLook());
  // Subscribed before the start, so the very first frame is seen.
  FrameWatch out(bridge->tap, false);
  PipelineError error;
  ASSERT_TRUE(input->start({}, {}, error)) << error.message;
  ASSERT_TRUE(out.waitFrames(1));
  // With no fresh frames asked for, the latest frame is accepted. The crop takes 640 x 0.25 = 160
  // pixels from each side and leaves 320.
  EXPECT_TRUE(out.waitFor(320, 480, 0));
  EXPECT_EQ(out.format(), "RGBA");
  EXPECT_EQ(margins("crop"), "160 160 0 0");
}

// ---- headless GL ----------------------------------------------------------------------

class GlInputProcessingTest : public InputProcessingTest {
 protected:
  void SetUp() override {
    // A skip here keeps the test's body from running, but googletest still calls TearDown, which
    // must cope with an input that was never created.
    if (!gstreamer().hasElement("glupload")) GTEST_SKIP() << "no GL plugin";
  }
  // Empty once frames flow; otherwise why not. A failure to agree a format
  // is the chain's fault; anything else means GL cannot run here.
  std::string glProblem(FrameWatch& out) {
    // A GL context that cannot be created shows up only once the pipeline runs, so the answer is
    // whether a frame arrives. The first failure is returned because later ones may merely follow
    // from it.
    if (out.waitFrames(1)) return "";
    if (failures.empty()) return "no frames";
    return failures.front();
  }
};

TEST_F(GlInputProcessingTest, PackedFourTwoTwoBecomesNv12BeforeTheUpload) {
  ASSERT_TRUE(start(testSignal(640, 360, "YUY2"), "gl"));
  FrameWatch out(bridge->tap, false);
  if (const std::string problem = glProblem(out); !problem.empty()) {
    // A failed format agreement must fail the test here. Skipping it as well would hide a broken
    // chain on machines where GL works.
    ASSERT_EQ(problem.find(InputPipeline::kNotNegotiatedHint), std::string::npos) << problem;
    GTEST_SKIP() << "GL does not run here: " << problem;
  }
  EXPECT_EQ(chainFrom("caps"),
            (std::vector<std::string>{"caps", "convert-422", "convert-422-caps", "crop",
                                      "look-convert", "look-caps", "rotate-flip", "rotate-scale",
                                      "rotate-caps", "rotate-window", "rotate-window-caps",
                                      "upload", "tee"}));
  GstPad* uploadSink = gst_element_get_static_pad(element("upload"), "sink");
  // The caps are read at the upload's entrance, so they show what the processor side hands over,
  // whatever format the frames have on the graphics card.
  GstCaps* caps = gst_pad_get_current_caps(uploadSink);
  ASSERT_NE(caps, nullptr);
  EXPECT_STREQ(gst_structure_get_string(gst_caps_get_structure(caps, 0), "format"), "NV12");
  gst_caps_unref(caps);
  gst_object_unref(uploadSink);
}

TEST_F(GlInputProcessingTest, TheGpuScalesTheCroppedPictureByTheWholeFramesFactor) {
  InputSource source = testSignal(1920, 1080);
  // The rate equals the source's own, so only the size has to change and no rate element is
  // expected.
  source.conversionTarget = CameraModeRequest{1280, 720, 30, 1, "", true};
  ASSERT_TRUE(start(source, "gl"));
  FrameWatch out(bridge->tap, false);
  if (const std::string problem = glProblem(out); !problem.empty()) {
    ASSERT_EQ(problem.find(InputPipeline::kNotNegotiatedHint), std::string::npos) << problem;
    GTEST_SKIP() << "GL does not run here: " << problem;
  }
  EXPECT_TRUE(out.waitFor(1280, 720));
  EXPECT_EQ(chainFrom("crop").front(), "crop") << "no CPU scale before the crop";
  // Crop, look and turn work on the full-size frame in ordinary memory; the scaling waits until
  // after the upload.
  EXPECT_EQ(chainFrom("upload"), (std::vector<std::string>{"upload", "scale-convert", "scale",
                                                           "scale-caps", "tee"}));
  input->setCrop(0.25, 0.25, 0, 0);
  // The crop leaves 960 of 1920 columns. The whole frame is scaled by 1280/1920 = 2/3, so these
  // become 640 while the height stays 720. Scaling the crop to 1280 instead would distort the
  // picture.
  EXPECT_TRUE(capsBecome("scale-caps",
                         "video/x-raw(memory:GLMemory), width=(int)640, height=(int)720, "
                         "pixel-aspect-ratio=(fraction)1/1"));
  EXPECT_EQ(input->outputWidth, 640);
  EXPECT_EQ(input->outputHeight, 720);
  EXPECT_TRUE(out.waitFor(640, 720));
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace tolvan

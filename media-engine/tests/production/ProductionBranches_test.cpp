// Inputs' branches in a running production pipeline: the elements each
// attached input gets, cutting branches on each backend and cut mode, what
// the branch probes report, holding branches, and detaching.
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "production/Placement.h"
#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;

// Runs a real ProductionEngine and looks into its GStreamer pipeline by element names, pad
// properties and frames counted at pads. A test calls startOn first, which sets the environment
// and then builds the harness, and next addLive, which waits for the input to go live. Frames flow
// on streaming threads while the test pumps the main loop, so PadCount counts with atomics and a
// cut's sizes are read and written under its mutex. The tests of holding and redraws use takeOut
// to remove a branch from the input's list, then do by hand what the composition would have done,
// such as opening the valve.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Buffers reaching a pad, and how many of them while the pad's caps had
// the width watched.
class PadCount {
 public:
  // Takes its own reference on the pad, so the pad outlives the counter even if its branch is
  // detached meanwhile. With no width given, 0 is watched, which no frame with a real width
  // matches.
  explicit PadCount(GstPad* pad, int watchedWidth = 0)
      : pad_(GST_PAD(gst_object_ref(pad))), watchedWidth_(watchedWidth) {
    // Added in the body, when all members are initialised: the callback may run on a streaming
    // thread before the constructor returns.
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, this, nullptr);
  }
  // The probe holds a bare pointer to this object, so it has to go before the object does, and the
  // pad reference is given up last because removing the probe still needs the pad.
  ~PadCount() {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  int buffers() const { return buffers_.load(); }
  int buffersOfWatchedWidth() const { return watched_.load(); }

 private:
  // Runs on the pad's streaming thread for single buffers. It returns OK, so counting neither
  // drops nor delays the flow.
  static GstPadProbeReturn onBuffer(GstPad* pad, GstPadProbeInfo*, gpointer self) {
    auto* count = static_cast<PadCount*>(self);
    count->buffers_.fetch_add(1);
    // Current caps are null until a caps event has reached the pad; such a buffer counts in the
    // total alone. The caps come with a reference, hence the unref below.
    if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
      gint width = 0;
      gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
      if (width == count->watchedWidth_) count->watched_.fetch_add(1);
      gst_caps_unref(caps);
    }
    return GST_PAD_PROBE_OK;
  }
  GstPad* pad_;
  const int watchedWidth_;
  gulong probe_ = 0;
  std::atomic<int> buffers_{0};
  std::atomic<int> watched_{0};
};

// The name is copied into the returned string; the factory is borrowed from the element and must
// not be unreffed.
std::string factoryOf(GstElement* element) {
  return GST_OBJECT_NAME(gst_element_get_factory(element));
}

class ProductionBranches : public ::testing::Test {
 protected:
  // Both variables belong to the whole process and would otherwise carry over into the next test's
  // harness. Unsetting one that isn't set does no harm, so a test may also call this itself.
  void TearDown() override {
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    unsetenv("TOLVAN_CROP_BRANCH");
  }

  // A harness on `backend`, whose production runs on it.
  void startOn(const std::string& backend, const char* cropBranch = nullptr) {
    // The variables are set before the harness is built, so that its engine starts with them. A
    // null cropBranch leaves TOLVAN_CROP_BRANCH as it is rather than clearing it, which is why
    // TearDown has to run between two harnesses in one test.
    setenv("TOLVAN_ENGINE_COMPOSITION", backend.c_str(), 1);
    if (cropBranch) setenv("TOLVAN_CROP_BRANCH", cropBranch, 1);
    h = std::make_unique<Harness>();
  }
  ProductionEngine& engine() { return *h->engine; }

  // A live 320x180 test signal.
  ProductionEngine::Input& addLive(const std::string& id) {
    std::string error;
    TestSignalConfig settings;
    // The tests' numbers follow from this size: a tenth cut off each side is 32 and 18 pixels, and
    // a quarter off left and right leaves a width of 160.
    settings.width = 320;
    settings.height = 180;
    EXPECT_TRUE(engine().addTestSignal(id, settings, std::nullopt, error)) << error;
    EXPECT_TRUE(pumpUntil([&] { return engine().find(id)->state == "live"; }))
        << engine().find(id)->error;
    return *engine().find(id);
  }

  // Names of the production pipeline's elements that begin with `prefix`.
  std::set<std::string> elementsNamed(const std::string& prefix) {
    // Looks at the pipeline's direct children; what sits inside a nested bin isn't listed. Callers
    // end the prefix with a dash, so that "in1-" doesn't also match an element of input 10.
    std::set<std::string> names;
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(engine().productionPipeline()->pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      const std::string name = GST_OBJECT_NAME(g_value_get_object(&item));
      if (name.rfind(prefix, 0) == 0) names.insert(name);
      // Drops the reference the value holds on this element but keeps the value's type, ready for
      // the next round. The name was copied before.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return names;
  }

  // The input's last branch in the picture, which the composition no
  // longer sees; its elements stay in the pipeline.
  static ProductionEngine::Branch takeOut(ProductionEngine::Input& input,
                                          ProductionEngine::OutputIndex picture) {
    // The list must not be empty. The last branch is the one added most recently, so after an
    // addBranch this takes the new one and leaves the plain one. The copy names the same elements
    // as before, and holdBranch can still be called on it.
    ProductionEngine::Branch branch = input.branches[picture].back();
    input.branches[picture].pop_back();
    return branch;
  }

  // Made by startOn, which has to come before engine() or addLive. Unless a test resets it, it
  // goes with the fixture, after TearDown.
  std::unique_ptr<Harness> h;
};

// An opaque picture at full alpha drawn "normal" replaces what lies under
// it: the CPU compositor copies it rather than blending it over. A picture
// with alpha, a translucent one and another blend are blended.
TEST_F(ProductionBranches, AnOpaquePictureAtFullAlphaIsCopiedAndEveryOtherBlended) {
  startOn("cpu");
  struct Case {
    const char* what;
    const char* format;  // the test signal's
    double opacity;
    const char* blend;
    const char* drawn;  // the Program pad's operator
  };
  const Case cases[] = {
      {"opaque, full alpha", "NV12", 1.0, "normal", "source"},
      {"translucent", "NV12", 0.5, "normal", "over"},
      {"another blend", "NV12", 1.0, "screen", "over"},
      {"with alpha", "BGRA", 1.0, "normal", "over"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set just around addLive, so the format applies to this case's input and not to the next
    // one's.
    setenv("TOLVAN_ENGINE_TEST_SIGNAL_FORMAT", c.format, 1);
    const std::string id = "i" + std::to_string(n++);
    ProductionEngine::Input& input = addLive(id);
    unsetenv("TOLVAN_ENGINE_TEST_SIGNAL_FORMAT");
    InputLook look;
    look.opacity = c.opacity;
    look.style.blend = c.blend;
    ASSERT_TRUE(engine().setInputLook(id, look));
    engine().setProgram(id, "cut", 0, std::nullopt, std::nullopt, std::nullopt);
    const ProductionEngine::Branch& branch = input.branches[ProductionEngine::kProgram][0];
    // Reads the operator as its enum nickname, so the table can say "source" and "over" instead of
    // numbers. The nickname is copied into a string before the class reference is given back.
    auto drawn = [&] {
      gint op = 0;
      g_object_get(branch.pad, "operator", &op, nullptr);
      GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(branch.pad), "operator");
      auto* values = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
      const std::string nick = g_enum_get_value(values, op)->value_nick;
      g_type_class_unref(values);
      return nick;
    };
    // Alpha is waited for along with the operator because a new branch starts at alpha 0 and its
    // operator may already read "over" before the look is applied. Comparing doubles exactly is
    // fine here: 0.5 and 1.0 have exact binary values.
    EXPECT_TRUE(pumpUntil([&] { return branch.alpha == c.opacity && drawn() == c.drawn; }))
        << drawn() << " at alpha " << branch.alpha;
  }
}

// The third input gets the number 3, and its elements the prefix "in3-". Six elements make up an
// input here: appsrc, tee, and a queue with its flipper for Preview and for Program.
TEST_F(ProductionBranches, AnAttachedInputHasItsAppsrcTeeAndOnePlainBranchPerPicture) {
  startOn("cpu");
  addLive("a");
  addLive("b");
  ProductionEngine::Input& c = addLive("c");
  ASSERT_EQ(c.number, 3);
  // The compositor's pads can't mirror: each branch ends on a flipper.
  EXPECT_EQ(elementsNamed("in3-"),
            (std::set<std::string>{"in3-appsrc", "in3-tee", "in3-preview-queue-0",
                                   "in3-preview-queue-0-flip", "in3-program-queue-0",
                                   "in3-program-queue-0-flip"}));
  for (int o : {ProductionEngine::kPreview, ProductionEngine::kProgram}) {
    // Has to stop the test when it fails, since the next line indexes the list.
    ASSERT_EQ(c.branches[o].size(), 1u);
    const ProductionEngine::Branch& branch = c.branches[o][0];
    EXPECT_FALSE(branch.cutting);
    EXPECT_TRUE(branch.open);
    EXPECT_EQ(branch.alpha, 0.0);
    EXPECT_NE(branch.seen, nullptr);
    EXPECT_NE(branch.stats, nullptr);
    // Frames reach the compositor, and its caps reach the branch's record.
    PadCount count(branch.pad);
    // Waits for both, as the size in the branch's record is written while the pipeline runs and
    // isn't there from the start.
    EXPECT_TRUE(pumpUntil([&] { return count.buffers() >= 3 && branch.seen->width == 320; }));
    EXPECT_EQ(branch.seen->height, 180);
    // Unflipped, the flipper copies nothing.
    ASSERT_NE(branch.flip, nullptr);
    EXPECT_TRUE(gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(branch.flip)));
  }
  // No portrait Program was set on this engine, so the input has no branch for it.
  EXPECT_TRUE(c.branches[ProductionEngine::kPortrait].empty());

  PipelineError error;
  // The last argument asks for a plain branch, not a cutting one. Its queue gets the next index
  // for that picture: Program had queue 0, so this one is queue 1.
  ASSERT_TRUE(engine().addBranch(c, ProductionEngine::kProgram, true, error, false))
      << error.message;
  EXPECT_TRUE(elementsNamed("in3-").count("in3-program-queue-1"));

  // Takes the added branch as well as the two made on attaching, and leaves the input record
  // itself in place with its pointers null and its lists empty.
  engine().detachBranch(c);
  EXPECT_TRUE(elementsNamed("in3-").empty());
  EXPECT_EQ(c.appsrc, nullptr);
  EXPECT_EQ(c.tee, nullptr);
  for (const auto& list : c.branches) EXPECT_TRUE(list.empty());
  EXPECT_EQ(elementsNamed("in2-").size(), 6u) << "the other inputs stay";

  // Detaching again only clears what is already clear.
  engine().detachBranch(c);
  EXPECT_TRUE(elementsNamed("in3-").empty());
}

// A border is made the first time a box has one, kept (hidden) when the box
// has none, and goes with the input's branches, its compositor pads too.
TEST_F(ProductionBranches, ABorderIsMadeOnceAndGoesWithItsBranch) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  // Returns a reference of its own, given back at the end of the test. It also keeps the
  // compositor valid for the pad count after the detach.
  GstElement* compositor = gst_bin_get_by_name(GST_BIN(engine().productionPipeline()->pipeline),
                                               "program-compositor");
  ASSERT_NE(compositor, nullptr);
  // Counted with the input's own Program pad already there. Four border strips make it padsBefore
  // + 4, and detaching takes the strips and that pad: padsBefore - 1.
  const guint padsBefore = GST_ELEMENT(compositor)->numsinkpads;

  InputLook look;
  look.style.borderWidth = 10;
  look.style.borderColor = 0x80ff0000u;
  ASSERT_TRUE(engine().setInputLook("a", look));
  // Made once the box shows.
  ASSERT_TRUE(pumpUntil([&] { return elementsNamed("in1-program-queue-0-border-").size() >= 7; }));
  const std::set<std::string> border = elementsNamed("in1-program-queue-0-border-");
  EXPECT_EQ(border, (std::set<std::string>{
                        "in1-program-queue-0-border-src", "in1-program-queue-0-border-caps",
                        "in1-program-queue-0-border-tee", "in1-program-queue-0-border-top",
                        "in1-program-queue-0-border-bottom", "in1-program-queue-0-border-left",
                        "in1-program-queue-0-border-right"}));
  EXPECT_EQ(GST_ELEMENT(compositor)->numsinkpads, padsBefore + 4);
  ASSERT_NE(input.branches[ProductionEngine::kProgram][0].border, nullptr);
  EXPECT_TRUE(elementsNamed("in1-preview-queue-0-border-").empty()) << "Preview doesn't show it";

  // Goes from 10 to 0 and then to 4. The same set of names afterwards shows that hiding the border
  // didn't remove it and showing it again added no second one.
  look.style.borderWidth = 0;
  ASSERT_TRUE(engine().setInputLook("a", look));
  look.style.borderWidth = 4;
  ASSERT_TRUE(engine().setInputLook("a", look));
  EXPECT_EQ(elementsNamed("in1-program-queue-0-border-"), border) << "made once";

  engine().detachBranch(input);
  EXPECT_TRUE(elementsNamed("in1-").empty());
  EXPECT_EQ(GST_ELEMENT(compositor)->numsinkpads, padsBefore - 1) << "the branch's pad and the strips' go";
  gst_object_unref(compositor);
}

// Mirroring is the branch's own flipper's: a changed flip keeps the branch.
TEST_F(ProductionBranches, AChangedFlipKeepsTheBranchAndTurnsItsFlipper) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  std::vector<ProductionEngine::Branch>& program = input.branches[ProductionEngine::kProgram];
  ASSERT_EQ(program.size(), 1u);
  // Kept to compare with after each change: the same pointer means the flipper was turned in place
  // and not replaced.
  GstElement* flip = program[0].flip;
  ASSERT_NE(flip, nullptr);
  auto direction = [flip] {
    GstVideoOrientationMethod method = GST_VIDEO_ORIENTATION_IDENTITY;
    g_object_get(flip, "video-direction", &method, nullptr);
    return method;
  };
  // Mirroring both ways equals a half turn, hence 180 for the third case. The last case goes back
  // to identity, so undoing a flip is covered too.
  const struct {
    bool flipH, flipV;
    GstVideoOrientationMethod method;
  } cases[] = {{true, false, GST_VIDEO_ORIENTATION_HORIZ},
               {false, true, GST_VIDEO_ORIENTATION_VERT},
               {true, true, GST_VIDEO_ORIENTATION_180},
               {false, false, GST_VIDEO_ORIENTATION_IDENTITY}};
  for (const auto& c : cases) {
    InputLook look;
    look.style.flipH = c.flipH;
    look.style.flipV = c.flipV;
    ASSERT_TRUE(engine().setInputLook("a", look));
    ASSERT_EQ(program.size(), 1u);
    EXPECT_EQ(program[0].flip, flip);
    // Read without pumping the main loop: the flipper is expected to have its new direction by the
    // time setInputLook returns.
    EXPECT_EQ(direction(), c.method) << c.flipH << c.flipV;
  }
}

// The portrait size is set before the input is added, so attaching alone makes the third queue and
// flipper: eight elements instead of six.
TEST_F(ProductionBranches, WithThePortraitProgramEachInputGetsAThirdBranch) {
  startOn("cpu");
  engine().setPortrait(std::make_pair(360, 640));
  ProductionEngine::Input& a = addLive("a");
  EXPECT_EQ(elementsNamed("in1-"),
            (std::set<std::string>{"in1-appsrc", "in1-tee", "in1-preview-queue-0",
                                   "in1-preview-queue-0-flip", "in1-program-queue-0",
                                   "in1-program-queue-0-flip", "in1-portrait-queue-0",
                                   "in1-portrait-queue-0-flip"}));
  EXPECT_EQ(a.branches[ProductionEngine::kPortrait].size(), 1u);
}

// A cutting branch is the input's second Program branch; it stays closed
// until the composition opens it, then crops what passes and reports it.
TEST_F(ProductionBranches, CuttingBranchesCropOnEachBackendAndCutMode) {
  struct Case {
    const char* backend;
    const char* cropBranch;
    // factories and suffixes run in step with the branch's chain, element by element. cutPath is
    // what the engine reports, which leaves out the flipper and names the pad crop although that
    // is no element.
    std::vector<std::string> factories;  // after the queue
    std::vector<std::string> suffixes;
    std::vector<std::string> cutPath;
    bool padCrop;
  } cases[] = {
      // The cut, then the mirroring (not part of the cut's path).
      {"cpu",
       nullptr,
       {"valve", "videocrop", "videoflip"},
       {"valve", "crop", "flip"},
       {"valve", "videocrop"},
       false},
      // GL mirrors by the frames' affine transformation: no element.
      {"gl",
       nullptr,
       {"valve", "gldownload", "capsfilter", "videocrop", "glupload"},
       {"valve", "download", "raw", "crop", "upload"},
       {"valve", "gldownload", "capsfilter(video/x-raw)", "videocrop", "glupload"},
       false},
      {"gl", "gpu", {"valve"}, {"valve"}, {"valve", "glvideomixer pad crop"}, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.backend) + (c.cropBranch ? " gpu" : " copy");
    SCOPED_TRACE(label);
    startOn(c.backend, c.cropBranch);
    ProductionEngine::Input& input = addLive("a");
    // Skipping returns from the test, so the cases after this one don't run either. TearDown still
    // does.
    if (!engine().compositionBackend() || engine().compositionBackend()->id != c.backend) {
      GTEST_SKIP() << "production does not run on " << c.backend << " here";
    }
    PipelineError error;
    ASSERT_TRUE(engine().addBranch(input, ProductionEngine::kProgram, true, error, true))
        << error.message;
    ASSERT_EQ(input.branches[ProductionEngine::kProgram].size(), 2u);
    // A reference into the Program list, so nothing below may add to that list; the size is
    // checked again after setProgram.
    ProductionEngine::Branch& branch = input.branches[ProductionEngine::kProgram][1];
    EXPECT_EQ(GST_OBJECT_NAME(branch.queue), std::string("in1-program-queue-1"));
    std::vector<std::string> factories, names;
    for (GstElement* element : branch.chain) {
      factories.push_back(factoryOf(element));
      names.push_back(GST_OBJECT_NAME(element));
    }
    std::vector<std::string> expectedNames;
    for (const std::string& suffix : c.suffixes) expectedNames.push_back("in1-program-queue-1-" + suffix);
    EXPECT_EQ(factories, c.factories);
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(branch.cutPath, c.cutPath);
    EXPECT_TRUE(branch.cutting);
    EXPECT_FALSE(branch.open);
    EXPECT_EQ(branch.seen, nullptr);
    // The valve's own property is read besides the open flag, since the two are separate and have
    // to agree.
    gboolean drop = FALSE;
    g_object_get(branch.valve, "drop", &drop, nullptr);
    EXPECT_TRUE(drop) << "closed until given a box";

    ASSERT_NE(branch.cut, nullptr);
    const BranchCut::Names& names4 = *branch.cut->names;
    // The crop is set either on the compositor's pad or on a videocrop element, and these name
    // their properties differently. Comparing addresses checks that the cut points to the very
    // table that goes with its target.
    if (c.padCrop) {
      EXPECT_EQ(branch.cut->target, GST_OBJECT(branch.pad));
      EXPECT_EQ(&names4, &BranchCut::kPadNames);
    } else {
      // factories was filled in the chain's order, so an index found in one fits the other: 1 on
      // the CPU and 3 on GL.
      const auto videocrop = std::find(factories.begin(), factories.end(), "videocrop");
      ASSERT_NE(videocrop, factories.end());
      EXPECT_EQ(branch.cut->target, GST_OBJECT(branch.chain[videocrop - factories.begin()]));
      EXPECT_EQ(&names4, &BranchCut::kVideocropNames);
    }

    // Given a box with a tenth cut off each side of the 320x180 frames while
    // Preview shows them whole: the composition opens it for that box.
    OverlayLayer cropped;
    cropped.inputId = "a";
    // A tenth of 320 is 32 and of 180 is 18, so the applied crop reads 32, 32, 18, 18 as left,
    // right, top, bottom. The same tenths shrink a 1920x1080 box to 1536x864 at 192, 108, the rect
    // expected at the end.
    cropped.crop = {0.1, 0.1, 0.1, 0.1};
    engine().setPreview("a", std::nullopt);
    engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{cropped}, std::nullopt,
                        std::nullopt);
    ASSERT_EQ(input.branches[ProductionEngine::kProgram].size(), 2u) << "the one added is used";
    ASSERT_TRUE(pumpUntil([&] {
      // The lock is taken anew for each check and let go between them, so the streaming thread can
      // apply the crop in the meantime.
      std::lock_guard<std::mutex> lock(branch.cut->mutex);
      return branch.stats->frames >= 3 && branch.cut->applied == std::array<int32_t, 4>{32, 32, 18, 18};
    })) << "frames leave the cutting chain cropped";
    gint left = 0, right = 0, top = 0, bottom = 0;
    // Asks the target itself, not the cut's record, for the values. The table lists the names as
    // left, right, top, bottom, the order of applied.
    g_object_get(branch.cut->target, names4[0], &left, names4[1], &right, names4[2], &top,
                 names4[3], &bottom, nullptr);
    EXPECT_EQ((std::array<int, 4>{left, right, top, bottom}), (std::array<int, 4>{32, 32, 18, 18}));
    EXPECT_EQ(input.state, "live") << input.error;

    // Reported once drawn.
    ASSERT_TRUE(pumpUntil([&] {
      return ProductionEngine::placementsJson(input.branches[ProductionEngine::kProgram])[0]
          ["processingMs"].is_object();
    }));
    const Json entry =
        ProductionEngine::placementsJson(input.branches[ProductionEngine::kProgram])[0];
    // Entry 0 is the cutting branch although it comes second in the list: a branch is reported
    // once it is drawn, and Program draws just the cropped box.
    EXPECT_EQ(entry["cut"], true);
    EXPECT_EQ(entry["cutPath"], Json(c.cutPath));
    EXPECT_EQ(entry["cutPixels"], (Json{{"left", 32}, {"right", 32}, {"top", 18}, {"bottom", 18}}));
    EXPECT_EQ(entry["cutFrom"], (Json{{"width", 320}, {"height", 180}}));
    EXPECT_GE(entry["branchFrames"].get<uint64_t>(), 3u);
    EXPECT_GE(entry["processingMs"]["frames"].get<int>(), 1);
    EXPECT_TRUE(entry["dropped"].is_number_unsigned());
    EXPECT_EQ(entry["alpha"], 1.0);
    // The crop shrinks the contained box in place.
    EXPECT_EQ(rectJson(branch.rect),
              (Json{{"x", 192}, {"y", 108}, {"width", 1536}, {"height", 864}}));
    // The old harness goes before the variables are cleared, and both before the next case, so no
    // crop mode is left over for a case that sets none.
    h.reset();
    TearDown();
  }
}

// The expected size is set first and the valve opened after it, so even the first frame is judged
// against 640x360 while the frames are 320x180.
TEST_F(ProductionBranches, ARedrawIsAskedOnlyOnceFramesOfTheExpectedSizeLeaveTheCut) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  PipelineError error;
  ASSERT_TRUE(engine().addBranch(input, ProductionEngine::kProgram, true, error, true));
  // Out of the composition's hands, which would close it.
  ProductionEngine::Branch branch = takeOut(input, ProductionEngine::kProgram);
  {
    std::lock_guard<std::mutex> lock(branch.cut->mutex);
    branch.cut->expectedWidth = 640;
    branch.cut->expectedHeight = 360;
  }
  g_object_set(branch.valve, "drop", FALSE, nullptr);
  // Five frames have left the cut by now, so the two flags below are still false because of the
  // size and not for want of frames.
  ASSERT_TRUE(pumpUntil([&] { return branch.stats->frames >= 5; }));
  EXPECT_FALSE(branch.cut->ready);
  EXPECT_FALSE(branch.cut->redrawRequested) << "frames of another size ask no redraw";

  {
    std::lock_guard<std::mutex> lock(branch.cut->mutex);
    branch.cut->expectedWidth = 320;
    branch.cut->expectedHeight = 180;
    // Called with the mutex held, and sets ready before it returns, hence no wait for that flag.
    // The redraw request is waited for, as it takes a frame leaving the cut.
    branch.cut->apply();
  }
  EXPECT_TRUE(branch.cut->ready);
  EXPECT_TRUE(pumpUntil([&] { return branch.cut->redrawRequested.load(); }));
}

// The size expected is the one already shown, so there is no newer picture to wait for and the
// hold stops the flow at once.
TEST_F(ProductionBranches, AHeldBranchWithTheExpectedSizeFreezes) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  // Out of the composition's hands, which would release it.
  ProductionEngine::Branch program = takeOut(input, ProductionEngine::kProgram);
  PadCount held(program.pad);
  PadCount preview(input.branches[ProductionEngine::kPreview][0].pad);
  // Lets frames through first, so the branch shows a 320x180 picture when the hold begins.
  ASSERT_TRUE(pumpUntil([&] { return held.buffers() >= 2; }));

  engine().holdBranch(program, true, 320, 180);
  EXPECT_TRUE(program.holding);
  EXPECT_NE(program.holdProbe, 0u);
  const int before = held.buffers();
  const int previewBefore = preview.buffers();
  // Preview serves as the clock: it is fed by the same tee, so ten more frames there show that the
  // input still delivers while the held branch stands.
  ASSERT_TRUE(pumpUntil([&] { return preview.buffers() >= previewBefore + 10; }));
  EXPECT_LE(held.buffers(), before + 1) << "at most one frame already on its way";
  program.alpha = 1.0;  // reported once drawn
  // Builds the report afresh at each call from a copy of the branch, so it follows the changes
  // made between calls.
  auto reported = [&program] { return ProductionEngine::placementsJson({program})[0]; };
  EXPECT_EQ(reported()["holding"], true);

  engine().holdBranch(program, false, 0, 0);
  EXPECT_EQ(program.holdProbe, 0u);
  const int released = held.buffers();
  EXPECT_TRUE(pumpUntil([&] { return held.buffers() >= released + 3; })) << "flowing again";
  EXPECT_FALSE(reported().contains("holding"));
}

// The hold expects 160x180 while 320x180 is shown, so old frames go on passing until the first one
// of the new size would. Both counters watch the width 160, which tells new frames from old as the
// height stays the same.
TEST_F(ProductionBranches, AHeldBranchExpectingAnotherSizeFreezesOnTheLastFrameOfTheOldOne) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  // Out of the composition's hands, which would release it.
  ProductionEngine::Branch program = takeOut(input, ProductionEngine::kProgram);
  PadCount held(program.pad, 160);
  PadCount preview(input.branches[ProductionEngine::kPreview][0].pad, 160);
  ASSERT_TRUE(pumpUntil([&] { return held.buffers() >= 2; }));

  engine().holdBranch(program, true, 160, 180);
  const int before = held.buffers();
  ASSERT_TRUE(pumpUntil([&] { return held.buffers() >= before + 3; }))
      << "frames of the size shown still pass";

  // The input now delivers the expected size.
  InputLook look;
  // A quarter off the left and a quarter off the right of 320 leaves 160; the height stays 180.
  look.crop = {0.25, 0.25, 0, 0};
  ASSERT_TRUE(engine().setInputLook("a", look));
  // Five frames of the new size on Preview show that the tee has handed them out, so a count of 0
  // on the held branch means they were stopped and not merely late.
  ASSERT_TRUE(pumpUntil([&] { return preview.buffersOfWatchedWidth() >= 5; }));
  EXPECT_EQ(held.buffersOfWatchedWidth(), 0) << "the held branch froze on its last old frame";
}

TEST_F(ProductionBranches, HoldingACuttingBranchClosesItOrWaitsAndClosesOnRelease) {
  startOn("cpu");
  ProductionEngine::Input& input = addLive("a");
  PipelineError error;
  ASSERT_TRUE(engine().addBranch(input, ProductionEngine::kProgram, true, error, true));
  ASSERT_TRUE(engine().addBranch(input, ProductionEngine::kProgram, true, error, true));
  // Out of the composition's hands, which would close them.
  std::vector<ProductionEngine::Branch> list(3);
  list[2] = takeOut(input, ProductionEngine::kProgram);
  list[1] = takeOut(input, ProductionEngine::kProgram);
  auto dropping = [](const ProductionEngine::Branch& branch) {
    gboolean drop = FALSE;
    g_object_get(branch.valve, "drop", &drop, nullptr);
    return drop == TRUE;
  };
  for (size_t i : {1u, 2u}) {
    // The valve and the open flag are set together, as nothing else does it for a branch taken
    // out, and holdBranch is to find an open branch.
    g_object_set(list[i].valve, "drop", FALSE, nullptr);
    list[i].open = true;
  }
  // Both branches need frames first, so that there is a size shown to compare with the one
  // expected.
  ASSERT_TRUE(pumpUntil([&] { return list[1].stats->frames >= 2 && list[2].stats->frames >= 2; }));

  // The size it shows is the size expected: no wait, closed at once.
  engine().holdBranch(list[1], true, 320, 180);
  EXPECT_TRUE(dropping(list[1]));
  EXPECT_FALSE(list[1].open);
  EXPECT_EQ(list[1].holdProbe, 0u);

  // Another size is expected: held while it waits, closed when released.
  engine().holdBranch(list[2], true, 640, 360);
  // The valve has to stay open during the wait, or the branch would lose its picture before the
  // new size is there. closeOnRelease remembers the closing until the hold ends.
  EXPECT_FALSE(dropping(list[2]));
  EXPECT_TRUE(list[2].open);
  EXPECT_TRUE(list[2].closeOnRelease);
  EXPECT_NE(list[2].holdProbe, 0u);
  engine().holdBranch(list[2], false, 0, 0);
  EXPECT_TRUE(dropping(list[2]));
  EXPECT_FALSE(list[2].open);
  EXPECT_FALSE(list[2].closeOnRelease);
  EXPECT_EQ(list[2].holdProbe, 0u);

  // A closed cutting branch stays as it is.
  engine().holdBranch(list[1], false, 0, 0);
  // The release above ends the first hold, so this is a new one. With the valve closed there are
  // no frames to stop: the holding flag is set, but no probe is added and no closing is put off,
  // even though the size differs.
  engine().holdBranch(list[1], true, 640, 360);
  EXPECT_EQ(list[1].holdProbe, 0u);
  EXPECT_FALSE(list[1].closeOnRelease);
  EXPECT_TRUE(list[1].holding);
}

}  // namespace
}  // namespace tolvan

// Each input's pipeline delivers its picture no larger than its own look
// needs to fill every picture it may be put in whole without notice (the
// portrait covered), and any box that needs more, keeping its shape: composing on the CPU, a picture larger
// than Program is scaled there once rather than by every compositor pad at
// full size, and a box that grows is drawn from frames already at hand.
// Scenes count as pictures and boxes. A 1920x1080 test signal in a 640x360
// Program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "input/ChainChanges.h"
#include "production/ProductionHarness.h"
#include "production/Scenes.h"
#include "support/GreyPicture.h"
#include "support/MainLoopPump.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::pumpUntil;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

OverlayLayer box(double x, double y, double size, CropFractions crop = {}) {
  OverlayLayer layer;
  layer.inputId = "a";
  layer.x = x;
  layer.y = y;
  layer.width = layer.height = size;
  layer.fit = "stretch";
  layer.crop = crop;
  return layer;
}

class PictureFit : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    h = std::make_unique<Harness>();
    engine().configure({640, 360, 30});
    std::string error;
    TestSignalConfig settings;
    settings.width = 1920;
    settings.height = 1080;
    ASSERT_TRUE(engine().addTestSignal("a", settings, std::nullopt, error)) << error;
    ASSERT_TRUE(pumpUntil([&] { return engine().find("a")->state == "live"; }));
  }
  void TearDown() override {
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
  }
  ProductionEngine& engine() { return *h->engine; }
  ProductionEngine::Input& input() { return *engine().find("a"); }
  // Whether the frames leaving the input's pipeline come to that size.
  bool delivers(int32_t width, int32_t height) {
    return pumpUntil([&] {
      return input().frameBridge->width.load() == width &&
             input().frameBridge->height.load() == height;
    });
  }

  std::unique_ptr<Harness> h;
};

TEST_F(PictureFit, ThePictureComesNoLargerThanItsPicturesAndLargestBoxNeed) {
  struct Case {
    const char* what;
    std::vector<OverlayLayer> program;
    std::vector<OverlayLayer> preview;
    int32_t width, height;
  };
  const std::vector<Case> cases = {
      {"drawn nowhere: filling Program, where the next request may put it", {}, {}, 640, 360},
      {"whole on Program", {box(0, 0, 1)}, {}, 640, 360},
      {"a quarter of Program: still filling Program, for a cut to it whole", {box(0.5, 0.5, 0.5)},
       {}, 640, 360},
      {"a quarter of Program and whole on Preview", {box(0.5, 0.5, 0.5)}, {box(0, 0, 1)}, 640, 360},
      {"its right half, stretched over Program: the half at Program's height, shape kept",
       {box(0, 0, 1, {0.5, 0, 0, 0})},
       {},
       640,
       720},
      {"a quarter box and its top-left quarter over Program: that quarter at Program's size",
       {box(0.5, 0.5, 0.5), box(0, 0, 1, {0, 0.5, 0, 0.5})},
       {},
       1280,
       720},
      {"its top-left sixteenth over Program: smaller cropped than its box, so as cropped",
       {box(0, 0, 1, {0, 0.75, 0, 0.75})},
       {},
       480,
       270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine().setPreview(c.preview.empty() ? std::nullopt : std::optional<std::string>("a"),
                        c.preview);
    engine().setProgram(c.program.empty() ? std::nullopt : std::optional<std::string>("a"), "cut",
                        0, c.program, std::nullopt, std::nullopt);
    EXPECT_TRUE(delivers(c.width, c.height))
        << input().frameBridge->width.load() << "x" << input().frameBridge->height.load();
    EXPECT_EQ(input().pipeline->outputWidth, c.width);
    EXPECT_EQ(input().pipeline->outputHeight, c.height);
  }
}

// A picture of another shape fills Program as its own look fits it: a 4:3
// signal is contained at 480x360; made to cover, it is cut to Program's
// shape (its even rows leave it 1440x808) and comes covering 640x360.
TEST_F(PictureFit, APictureOfAnotherShapeFillsProgramAsItsOwnLookFitsIt) {
  std::string error;
  TestSignalConfig settings;
  settings.width = 1440;
  settings.height = 1080;
  ASSERT_TRUE(engine().addTestSignal("b", settings, std::nullopt, error)) << error;
  ProductionEngine::Input& b = *engine().find("b");
  auto delivered = [&](int32_t width, int32_t height) {
    return pumpUntil([&] {
      return b.frameBridge->width.load() == width && b.frameBridge->height.load() == height;
    });
  };
  EXPECT_TRUE(delivered(480, 360));
  InputLook look;
  look.fit = "cover";
  ASSERT_TRUE(engine().setInputLook("b", look));
  EXPECT_TRUE(delivered(642, 360)) << b.frameBridge->width.load() << "x" << b.frameBridge->height.load();
}

// Built, the portrait Program is one more picture the input may be put in
// whole, framed to cover it: covering 360x640 takes a 1138x640 picture.
TEST_F(PictureFit, ThePortraitProgramCountsAsAPicture) {
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0.5, 0.5, 0.5)}, std::nullopt,
                      std::nullopt);
  ASSERT_TRUE(delivers(640, 360));
  engine().setPortrait(std::pair<int32_t, int32_t>{360, 640});
  EXPECT_TRUE(delivers(1138, 640))
      << input().frameBridge->width.load() << "x" << input().frameBridge->height.load();
  engine().setPortrait(std::nullopt);
  EXPECT_TRUE(delivers(640, 360));
}

TEST_F(PictureFit, ATurnedPictureIsScaledByItsRotationAlone) {
  // A box whose turned picture stays inside Program: nothing is cut away.
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0.25, 0.25, 0.5)},
                      std::nullopt, std::nullopt);
  ASSERT_TRUE(delivers(640, 360));
  InputLook look;
  look.rotation = 90;
  ASSERT_TRUE(engine().setInputLook("a", look));
  EXPECT_TRUE(delivers(1080, 1920))
      << input().frameBridge->width.load() << "x" << input().frameBridge->height.load();
  look.rotation = 0;
  ASSERT_TRUE(engine().setInputLook("a", look));
  EXPECT_TRUE(delivers(640, 360));
}

// A scene is a picture the input may be put in whole, and its layers boxes:
// the input comes covering the scene, larger where a layer cuts more of it,
// until the scene goes.
TEST_F(PictureFit, AScenesLayerCountsAsABox) {
  Scenes scenes(engine(), {}, {});
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0.5, 0.5, 0.5)}, std::nullopt,
                      std::nullopt);
  ASSERT_TRUE(delivers(640, 360));
  SceneSpec spec;
  spec.width = 1280;
  spec.height = 720;
  SceneLayerSpec layer;
  layer.inputId = "a";
  layer.width = layer.height = 0.25;  // 320x180
  spec.layers.push_back(layer);
  scenes.set("s", spec);
  EXPECT_TRUE(delivers(1280, 720));
  spec.layers[0].crop = {0.375, 0.375, 0.0, 0.0};  // 320x180 of its middle quarter: 1280 wide
  spec.layers[0].width = 0.5;                       // 640x180 of it: 2560 wide, more than it has
  scenes.set("s", spec);
  EXPECT_TRUE(delivers(1920, 1080));
  ASSERT_TRUE(scenes.remove("s"));
  EXPECT_TRUE(delivers(640, 360));
}

// The state report gives the input's own size, not the one it is scaled to.
TEST_F(PictureFit, TheInputsSizeIsItsOwn) {
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0.5, 0.5, 0.5)}, std::nullopt,
                      std::nullopt);
  ASSERT_TRUE(delivers(640, 360));
  const Json state = engine().describe();
  Json entry;
  for (const Json& described : state["inputs"]) {
    if (described["id"] == "a") entry = described;
  }
  EXPECT_EQ(entry["size"], (Json{{"width", 1920}, {"height", 1080}})) << entry.dump();
}

// A box moved to a rectangle of another size is drawn from the frames at
// hand, by the same branch: the picture is not scaled anew, and the box
// never goes blank.
TEST_F(PictureFit, ABoxResizedShowsAtOnceFromTheFramesAtHand) {
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0, 0, 1)}, std::nullopt,
                      std::nullopt);
  auto& program = input().branches[ProductionEngine::kProgram];
  ASSERT_TRUE(delivers(640, 360));
  ASSERT_TRUE(pumpUntil([&] { return program.size() == 1 && program[0].alpha == 1.0; }));
  const uint64_t made = input().pipeline->chainChanges->made();
  for (double size : {0.5, 0.25, 1.0}) {
    SCOPED_TRACE(size);
    engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{box(0, 0, size)}, std::nullopt,
                        std::nullopt);
    EXPECT_EQ(program.size(), 1u) << "the same branch shows it";
    EXPECT_EQ(program[0].alpha, 1.0) << "shown at once";
    EXPECT_EQ(program[0].rect[2], static_cast<int32_t>(640 * size));
    EXPECT_EQ(program[0].rect[3], static_cast<int32_t>(360 * size));
  }
  EXPECT_EQ(input().pipeline->chainChanges->made(), made) << "its chain was never changed";
  EXPECT_EQ(input().frameBridge->width.load(), 640);
}

// The scaling of a sharp chart, as a still: the fit's own, and the boxes of
// Program, judged by their PSNR against a Lanczos reference beside the
// compositor scaling the same picture to the same size. The fit filters as
// well as the compositors (within 1 dB) at every reduction it makes, and a
// box smaller than Program is scaled by the compositor alone.
class FitFilter : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1); }
  void TearDown() override {
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
  }
  ProductionEngine& engine() { return *h->engine; }

  // The chart on a Program of that size, once the input is live.
  void show(const std::string& chart, int32_t width, int32_t height) {
    h = std::make_unique<Harness>();
    engine().configure({width, height, 30});
    FileConfig settings;
    settings.path = chart;
    settings.image = true;
    std::string error;
    ASSERT_TRUE(engine().addFile("a", settings, error)) << error;
    ASSERT_TRUE(pumpUntil([&] { return engine().find("a")->state == "live"; },
                          30s * test::kSanitizerSlowdown));
    engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  }
  // The luma of the first picture of `width` x `height` a tap delivers from
  // now on.
  static test::GreyPicture next(const std::shared_ptr<MediaTap>& tap, int width, int height) {
    std::mutex mutex;
    test::GreyPicture got;
    const int id = tap->subscribe(
        [&](GstBuffer* buffer, GstCaps* caps, uint64_t) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!got.empty()) return;
          test::GreyPicture luma = test::GreyPicture::lumaOf(buffer, caps);
          if (luma.width() == width && luma.height() == height) got = std::move(luma);
        },
        false);
    pumpUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !got.empty();
    }, 30s * test::kSanitizerSlowdown);
    tap->unsubscribe(id);
    std::lock_guard<std::mutex> lock(mutex);
    return got;
  }
  // The chart decoded to the engine's picture format. Read in large blocks:
  // a sanitized process unwinds the stack at every allocation, and a 16 MB
  // chart read 4 kB at a time took longer than the wait.
  static std::string decoded(const std::string& chart) {
    return "filesrc blocksize=4194304 location=" + chart +
           " ! pngdec ! videoconvert ! video/x-raw,format=I420 ! ";
  }
  // The chart's luma whole, as the engine decodes it, and scaled by the
  // compositor to width x height.
  static test::GreyPicture source(const std::string& chart) {
    return test::GreyPicture::firstOf(decoded(chart) + "appsink name=sink");
  }
  static test::GreyPicture composed(const std::string& chart, int width, int height) {
    const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
    return test::GreyPicture::firstOf(
        decoded(chart) + "compositor sink_0::width=" + std::to_string(width) +
        " sink_0::height=" + std::to_string(height) + " ! video/x-raw,format=I420," + size +
        " ! appsink name=sink");
  }

  std::unique_ptr<Harness> h;
};

TEST_F(FitFilter, TheFittedPictureIsFilteredAsTheCompositorsFilter) {
  struct Case {
    int32_t sourceWidth, sourceHeight;  // the chart
    int32_t width, height;              // Program, which it is fitted to cover
  };
  for (const Case& c : std::vector<Case>{{3840, 2160, 1920, 1080},
                                         {3840, 2160, 1280, 720},
                                         {3840, 2160, 640, 360},
                                         {5120, 2880, 320, 180}}) {
    SCOPED_TRACE(std::to_string(c.sourceWidth / c.width) + ":1 to " + std::to_string(c.width));
    const std::string chart = test::chartPng(c.sourceWidth, c.sourceHeight);
    // The references first, with no engine beside them: a sanitized engine
    // fitting a large still ten times a second slows their decoding.
    h.reset();
    const test::GreyPicture whole = source(chart);
    ASSERT_EQ(whole.width(), c.sourceWidth);
    const test::GreyPicture reference = test::lanczos(whole, c.width, c.height);
    const double theirs = test::psnr(reference, composed(chart, c.width, c.height));
    show(chart, c.width, c.height);
    const test::GreyPicture fitted = next(engine().inputTap("a"), c.width, c.height);
    ASSERT_FALSE(fitted.empty()) << "no picture of that size left the input";
    const double ours = test::psnr(reference, fitted);
    std::printf("%dx%d to %dx%d: fitted %.2f dB, the compositor %.2f dB\n", c.sourceWidth,
                c.sourceHeight, c.width, c.height, ours, theirs);
    EXPECT_GE(ours, theirs - 1.0);
  }
}

TEST_F(FitFilter, BoxesSmallerThanProgramAreScaledAsTheCompositorScalesThem) {
  const std::string chart = test::chartPng(1920, 1080);
  show(chart, 1920, 1080);
  const test::GreyPicture whole = source(chart);
  ASSERT_EQ(whole.width(), 1920);
  for (const double size : {0.5, 0.25, 0.125, 0.0625}) {
    OverlayLayer layer;
    layer.inputId = "a";
    layer.width = layer.height = size;
    engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{layer}, std::nullopt,
                        std::nullopt);
    const auto& rect = engine().find("a")->placed[ProductionEngine::kProgram];
    SCOPED_TRACE(std::to_string(rect[2]) + "x" + std::to_string(rect[3]));
    // Two pictures on, the box is drawn at its size.
    next(engine().programTap(), 1920, 1080);
    const test::GreyPicture program = next(engine().programTap(), 1920, 1080);
    ASSERT_FALSE(program.empty());
    const test::GreyPicture box = program.cut({rect[0], rect[1], rect[2], rect[3]});
    const test::GreyPicture reference = test::lanczos(whole, rect[2], rect[3]);
    const double ours = test::psnr(reference, box);
    const double theirs = test::psnr(reference, composed(chart, rect[2], rect[3]));
    std::printf("a %dx%d box: %.2f dB, the compositor alone %.2f dB\n", rect[2], rect[3], ours,
                theirs);
    EXPECT_GE(ours, theirs - 1.0);
  }
}

}  // namespace
}  // namespace tolvan

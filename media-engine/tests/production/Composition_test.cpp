// What Preview and Program show, read from their taps: solid red and green
// test signals composed on the "cpu" backend (AYUV pictures), pixels on both
// sides of each box edge; what a redraw writes to the compositor pads; and
// the boxes of a running transition and an input's gain ramp, their time
// moved by the test.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "production/ProductionHarness.h"
#include "support/MainLoopPump.h"
#include "support/TapPicture.h"

namespace tolvan {
namespace {

using test::Harness;
using test::pumpUntil;
using test::TapPicture;

// Each test drives an engine through its setters and then waits, with a bound, for the result,
// because pictures are composed on other threads. The fixture gives every test two live inputs,
// red "a" and green "b", on a 320 by 180 output. Results are read in two ways: as colours sampled
// from pictures newer than the change, and as the box, alpha and blend the engine keeps for each
// branch. Fades, merges and gain ramps run on a clock that stands still until a test advances it,
// so a halfway state holds for as long as the checks need.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

enum class Colour { kRed, kGreen, kBlack, kRedAndGreen, kOther };

const char* nameOf(Colour colour) {
  switch (colour) {
    case Colour::kRed: return "red";
    case Colour::kGreen: return "green";
    case Colour::kBlack: return "black";
    case Colour::kRedAndGreen: return "red and green mixed";
    default: return "other";
  }
}

// An AYUV pixel (A, Y, U, V) of the solid test colours.
Colour colourOf(const std::array<uint8_t, 4>& p) {
  // Alpha, p[0], is left out: a pixel is judged by its colour alone.
  const int y = p[1], u = p[2], v = p[3];
  // In BT.601 full red is about Y 81, U 90, V 240 and full green about Y 145, U 54, V 34. Their
  // mean, about Y 113, U 72, V 137, fails the red test (V not above 200), the green one (V not
  // below 90) and the black one (Y not below 40), so it reaches the mixed case.
  if (v > 200 && u < 128) return Colour::kRed;
  if (u < 90 && v < 90 && y > 100) return Colour::kGreen;
  if (y < 40 && std::abs(u - 128) < 12 && std::abs(v - 128) < 12) return Colour::kBlack;
  // Half of each: red's V and green's U both pulled halfway.
  if (v > 100 && v < 180 && u < 100 && y > 90 && y < 140) return Colour::kRedAndGreen;
  return Colour::kOther;
}

// Pixel positions count from 0, so the last column is 319 and the last row 179.
struct Spot {
  int x, y;
  Colour colour;
};

// Position and size are fractions of the output: x 0.5 on a width of 320 is column 160. Fields not
// set here keep their defaults.
OverlayLayer layer(const std::string& id, double x, double y, double width, double height) {
  OverlayLayer out;
  out.inputId = id;
  out.x = x;
  out.y = y;
  out.width = width;
  out.height = height;
  return out;
}

class Composition : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the harness builds the engine, so the choice is in place whenever the engine
    // reads it; the 1 replaces a value already in the environment.
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    h = std::make_unique<Harness>(clock.clock());
    engine().configure({320, 180, 30});
    addLive("a", "red");
    addLive("b", "green");
    program = std::make_unique<TapPicture>(engine().programTap());
    preview = std::make_unique<TapPicture>(engine().previewTap());
  }
  void TearDown() override {
    // The taps' readers go before the harness, which owns the engine they were made from.
    program.reset();
    preview.reset();
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
  }
  ProductionEngine& engine() { return *h->engine; }

  // Returns once the input is live, so a test that follows does not mistake a signal still
  // starting for a wrong composition.
  void addLive(const std::string& id, const std::string& pattern) {
    std::string error;
    TestSignalConfig settings;
    settings.width = 320;
    settings.height = 180;
    settings.pattern = pattern;
    ASSERT_TRUE(engine().addTestSignal(id, settings, std::nullopt, error)) << error;
    ASSERT_TRUE(pumpUntil([&] { return engine().find(id)->state == "live"; }));
  }

  // Whether a frame that came after this call shows every spot (bounded).
  static ::testing::AssertionResult shows(const TapPicture& picture,
                                          const std::vector<Spot>& spots) {
    // Skips one frame more than the next, as that one may have been under way when the change was
    // made. With 10 frames counted, after is 11 and the first picture judged is the 12th.
    const uint64_t after = picture.frames() + 1;
    std::string last;
    const bool matched = pumpUntil([&] {
      if (picture.frames() <= after) return false;
      // Keeps only the latest frame's mismatch, so a timeout reports what was showing at the end.
      last.clear();
      for (const Spot& spot : spots) {
        const auto pixel = picture.pixel(spot.x, spot.y);
        // A missing pixel counts as kOther, which no test asks for, so the wait goes on.
        const Colour seen = pixel ? colourOf(*pixel) : Colour::kOther;
        if (seen != spot.colour) {
          last = "(" + std::to_string(spot.x) + ", " + std::to_string(spot.y) + ") is " +
                 nameOf(seen) + ", not " + nameOf(spot.colour);
          return false;
        }
      }
      return true;
    });
    if (matched) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << last << " (" << picture.format() << ")";
  }

  // The four corners and a pixel at the centre: a picture that is shifted or too small misses at
  // least one.
  static std::vector<Spot> all(Colour colour) {
    return {{0, 0, colour}, {319, 0, colour}, {160, 90, colour}, {0, 179, colour},
            {319, 179, colour}};
  }

  // Members are destroyed in reverse order, so the clock, declared first, outlives the harness
  // that was given it.
  test::TestClock clock;
  std::unique_ptr<Harness> h;
  std::unique_ptr<TapPicture> program;
  std::unique_ptr<TapPicture> preview;
};

TEST_F(Composition, TheProgramInputFillsProgramAndAnOverlayCoversExactlyItsBox) {
  EXPECT_TRUE(shows(*program, all(Colour::kBlack))) << "nothing taken yet";
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(shows(*program, all(Colour::kRed)));
  EXPECT_EQ(program->format(), "AYUV");

  // The first list is Preview's and the second Program's. The box starts at 0.5 * 320 = 160 and
  // 0.5 * 180 = 90, so column 159 and row 89 are the last ones still red.
  engine().setOverlays({}, {layer("b", 0.5, 0.5, 0.5, 0.5)}, {});
  EXPECT_TRUE(shows(*program, {{159, 89, Colour::kRed},
                               {160, 89, Colour::kRed},
                               {159, 90, Colour::kRed},
                               {160, 90, Colour::kGreen},
                               {319, 90, Colour::kGreen},
                               {160, 179, Colour::kGreen},
                               {319, 179, Colour::kGreen},
                               {0, 179, Colour::kRed},
                               {319, 0, Colour::kRed}}));
  EXPECT_TRUE(shows(*preview, all(Colour::kBlack))) << "a Program overlay is not on Preview";
}

TEST_F(Composition, AStretchedLayerFillsTheRightHalf) {
  // The box is 160 by 180. A picture keeping its 16:9 shape would be only 160 by 90 in it, so red
  // at rows 0 and 179 is what proves the stretch. Black at column 159 shows that the given layers
  // replace the full-size picture rather than add to it.
  OverlayLayer right = layer("a", 0.5, 0, 0.5, 1);
  right.fit = "stretch";
  engine().setProgram("a", "cut", 0, std::vector<OverlayLayer>{right}, std::nullopt,
                      std::nullopt);
  EXPECT_TRUE(shows(*program, {{159, 0, Colour::kBlack},
                               {159, 179, Colour::kBlack},
                               {160, 0, Colour::kRed},
                               {160, 179, Colour::kRed},
                               {319, 90, Colour::kRed},
                               {0, 90, Colour::kBlack}}));
}

TEST_F(Composition, BlackEmptiesProgramAndItsOverlaysButNotPreview) {
  engine().setPreview("a", std::nullopt);
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  engine().setOverlays({layer("b", 0.5, 0.5, 0.5, 0.5)}, {layer("b", 0.5, 0.5, 0.5, 0.5)}, {});
  // The first spot lies outside the overlay's box and shows the input; the second lies inside it.
  const std::vector<Spot> withOverlay{{100, 50, Colour::kRed}, {250, 150, Colour::kGreen}};
  EXPECT_TRUE(shows(*program, withOverlay));

  engine().setBlack(true);
  EXPECT_TRUE(shows(*program, {{100, 50, Colour::kBlack}, {250, 150, Colour::kBlack}}));
  EXPECT_TRUE(shows(*preview, withOverlay));

  // The input and its overlay come back without being set again, so black must hide them, not
  // discard them.
  engine().setBlack(false);
  EXPECT_TRUE(shows(*program, withOverlay));
}

// Property notifications of every pad the inputs' branches hold. A pad's
// box and alpha are written on its compositor's thread, with the frame they
// are for.
class PadWrites {
 public:
  // Watches only the pads that exist now, so create it once the scene is set up. Its own reference
  // to each pad keeps the later disconnect valid even if the engine drops the branch first.
  explicit PadWrites(const ProductionEngine& engine) {
    for (const auto& input : engine.inputs()) {
      for (const auto& list : input->branches) {
        for (const ProductionEngine::Branch& branch : list) {
          pads_.push_back(GST_PAD(gst_object_ref(branch.pad)));
          // "notify" without a property name reports every property. GObject by default also
          // notifies when a property is set to the value it already has, which is how a needless
          // write gets counted.
          handlers_.push_back(g_signal_connect(branch.pad, "notify", G_CALLBACK(onNotify), this));
        }
      }
    }
  }
  // The handlers carry this object's address, so they are disconnected here; each pad's reference
  // is given up only after that.
  ~PadWrites() {
    for (size_t i = 0; i < pads_.size(); ++i) {
      g_signal_handler_disconnect(pads_[i], handlers_[i]);
      gst_object_unref(pads_[i]);
    }
  }
  // Property name -> how many times it was written.
  std::map<std::string, int> written() const {
    // Returns a copy made under the lock, since the counts may grow on another thread while the
    // test compares them.
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  static void onNotify(GObject*, GParamSpec* spec, gpointer data) {
    auto* self = static_cast<PadWrites*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->written_[g_param_spec_get_name(spec)];
  }
  std::vector<GstPad*> pads_;
  std::vector<gulong> handlers_;
  mutable std::mutex mutex_;
  std::map<std::string, int> written_;
};

TEST_F(Composition, ARedrawWritesOnlyWhatChanged) {
  engine().setPreview("a", std::nullopt);
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  engine().setOverlays({}, {layer("b", 0.5, 0.5, 0.5, 0.5)}, {});
  ASSERT_TRUE(shows(*program, {{250, 150, Colour::kGreen}}));

  {
    // Scoped so that these handlers are gone before the second recorder starts its own count from
    // nothing.
    PadWrites writes(engine());
    engine().applyAlphas();
    // Waiting for newer pictures gives the compositor's thread time to make any write the redraw
    // caused; checking at once could pass too early.
    ASSERT_TRUE(shows(*program, {{250, 150, Colour::kGreen}}));
    EXPECT_TRUE(writes.written().empty()) << "nothing changed";
  }
  PadWrites writes(engine());
  OverlayLayer faded = layer("b", 0.5, 0.5, 0.5, 0.5);
  faded.opacity = 0.5;
  engine().setOverlays({}, {faded}, {});
  // Its alpha, and, no longer opaque, it is blended rather than copied; the
  // pictures after that write nothing more.
  EXPECT_TRUE(pumpUntil([&] { return writes.written().count("alpha") == 1; }));
  // Half of green over the red below gives the mix. The wait also lets more pictures pass, so a
  // write repeated for each picture would raise the counts checked next.
  ASSERT_TRUE(shows(*program, {{250, 150, Colour::kRedAndGreen}}));
  // The box is the same as before, so no position or size may appear here.
  EXPECT_EQ(writes.written(), (std::map<std::string, int>{{"alpha", 1}, {"operator", 1}}));
  const auto& branches = engine().find("b")->branches[ProductionEngine::kProgram];
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_DOUBLE_EQ(branches[0].alpha, 0.5);
}

TEST_F(Composition, HalfwayThroughAFadeBothInputsShowMixedAndThenTheNewOneAlone) {
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(shows(*program, all(Colour::kRed)));
  engine().setProgram("b", "fade", 1000, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(shows(*program, all(Colour::kRed))) << "the clock has not moved";

  // 500 of 1000 ms, so each input counts for half.
  clock.advanceMs(500);
  EXPECT_TRUE(shows(*program, all(Colour::kRedAndGreen)));
  EXPECT_TRUE(engine().fading());

  clock.advanceMs(500);
  // The fade's end is handled by the main loop, so it has to be pumped and cannot be expected
  // right after the clock moves.
  EXPECT_TRUE(pumpUntil([&] { return !engine().fading(); }));
  EXPECT_TRUE(shows(*program, all(Colour::kGreen)));
}

// The Program boxes of an input that show: rectangle and alpha.
struct Shown {
  std::array<int32_t, 4> rect;
  double alpha;
  std::string blend;
  // Rectangles must match to the pixel; alpha is computed, so it gets a tiny tolerance.
  bool operator==(const Shown& other) const {
    return rect == other.rect && std::abs(alpha - other.alpha) < 1e-9 && blend == other.blend;
  }
};

// Branches at alpha 0 are left out, so an empty result means the input is not visible. The id must
// name an existing input.
std::vector<Shown> shownOn(const ProductionEngine& engine, const std::string& id,
                           ProductionEngine::OutputIndex picture = ProductionEngine::kProgram) {
  std::vector<Shown> out;
  for (const auto& branch : engine.find(id)->branches[picture]) {
    if (branch.alpha > 0) out.push_back({branch.rect, branch.alpha, branch.style.blend});
  }
  // Sorting by x, then y, width and height makes the result independent of branch order: the whole
  // picture (x 0) comes before the quadrant (x 160), and expected lists must follow that.
  std::sort(out.begin(), out.end(),
            [](const Shown& a, const Shown& b) { return a.rect < b.rect; });
  return out;
}

TEST_F(Composition, AMergeMovesTheSharedInputAndCrossFadesOtherwise) {
  const std::array<int32_t, 4> whole{0, 0, 320, 180};
  // Halfway, each value is the mean of the two boxes: x (0 + 160) / 2 = 80, y 45, width (320 +
  // 160) / 2 = 240, height 135.
  const std::array<int32_t, 4> quadrant{160, 90, 160, 90};
  // Halfway from the whole picture to the bottom-right quadrant.
  const std::array<int32_t, 4> between{80, 45, 240, 135};
  const std::vector<OverlayLayer> bWithA{layer("b", 0, 0, 1, 1), layer("a", 0.5, 0.5, 0.5, 0.5)};
  // The cut first puts "a" alone on Program, so each merge starts from the same picture whatever
  // the one before left running.
  auto halfwayMerge = [&](std::optional<std::vector<OverlayLayer>> layers) {
    engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
    engine().setProgram("b", "merge", 1000, std::move(layers), std::nullopt, std::nullopt);
    clock.advanceMs(500);
    engine().applyAlphas();
  };
  // Polls because the boxes change on another thread, and compares the last state read.
  auto until = [&](const std::string& id, const std::vector<Shown>& want,
                   ProductionEngine::OutputIndex picture = ProductionEngine::kProgram) {
    std::vector<Shown> seen;
    pumpUntil([&] { return (seen = shownOn(engine(), id, picture)) == want; });
    return seen == want;
  };

  // a on both sides: its box moves, fully shown; b comes in faded. The
  // portrait Program (b alone there) cross-fades.
  engine().setPortrait(std::make_pair(180, 320));
  // The portrait output must be built before the merge, or there would be no branches of it to
  // check.
  ASSERT_TRUE(pumpUntil([&] { return engine().builtOutputs().size() == 3; }));
  halfwayMerge(bWithA);
  EXPECT_TRUE(until("a", {{between, 1.0, "normal"}}));
  EXPECT_TRUE(until("b", {{whole, 0.5, "normal"}}));
  const std::array<int32_t, 4> portraitWhole{0, 0, 180, 320};
  EXPECT_TRUE(until("a", {{portraitWhole, 0.5, "normal"}}, ProductionEngine::kPortrait));
  // "plus" keeps the brightness level: half of a plus half of b adds up to 1. Blended normally, b
  // at 0.5 would also halve the a below it to 0.25, and the sum would dip to 0.75.
  EXPECT_TRUE(until("b", {{portraitWhole, 0.5, "plus"}}, ProductionEngine::kPortrait));

  // No input on both sides: a cross-fade, the single incoming box added.
  halfwayMerge(std::nullopt);
  EXPECT_TRUE(until("a", {{whole, 0.5, "normal"}}));
  EXPECT_TRUE(until("b", {{whole, 0.5, "plus"}}));

  // A rotated input is never moved, only faded out and in.
  InputLook turned;
  // Half a turn leaves the box the same size, so it is the rotation itself that rules out the
  // move.
  turned.rotation = 180;
  ASSERT_TRUE(engine().setInputLook("a", turned));
  EXPECT_FALSE(engine().acceptsMerge("a"));
  EXPECT_TRUE(engine().acceptsMerge("b"));
  EXPECT_FALSE(engine().acceptsMerge("c")) << "no such input";
  halfwayMerge(bWithA);
  // The input shows twice: its old box fading out and its new one fading in, each at 0.5.
  EXPECT_TRUE(until("a", {{whole, 0.5, "normal"}, {quadrant, 0.5, "normal"}}));
}

TEST_F(Composition, TheGainFollowsItsRampFromWhereItStands) {
  struct Step {
    double gain;
    int32_t rampMs;
    double thenAdvanceMs;
    double expected;
  };
  // The rows build on each other, so their order matters. The third falls from the clamped 1.0 to
  // 0.5 in half its ramp; the fourth starts there and reaches 0.5 + (1.0 - 0.5) * 0.5 = 0.75.
  const Step steps[] = {
      {0.3, 0, 0, 0.3},       // no ramp: the target
      {1.5, 0, 0, 1.0},       // clamped
      {0.0, 1000, 500, 0.5},  // halfway down
      {1.0, 1000, 500, 0.75}, // interrupted: up from 0.5
      {0.2, -10, 0, 0.2},     // a negative ramp acts as none
  };
  const ProductionEngine::Input& a = *engine().find("a");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.gain);
    ASSERT_TRUE(engine().setGain("a", step.gain, step.rampMs, std::nullopt));
    clock.advanceMs(step.thenAdvanceMs);
    EXPECT_NEAR(engine().gainNow(a), step.expected, 1e-9);
  }
  EXPECT_FALSE(engine().setGain("x", 0.5, 0, std::nullopt));
}

TEST_F(Composition, TheGainTickWritesAlphaOnlyWhileARampRuns) {
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(shows(*program, all(Colour::kRed)));
  {
    PadWrites writes(engine());
    ASSERT_TRUE(engine().setGain("a", 0.0, 1000, std::nullopt));
    EXPECT_TRUE(engine().gainTicking());
    EXPECT_TRUE(writes.written().empty()) << "the clock has not moved";
    // A quarter of the ramp from 1 to 0 leaves 0.75.
    clock.advanceMs(250);
    ASSERT_TRUE(pumpUntil([&] { return writes.written().count("alpha") == 1; }));
    EXPECT_DOUBLE_EQ(engine().find("a")->branches[ProductionEngine::kProgram][0].alpha, 0.75);
    clock.advanceMs(750);
    EXPECT_TRUE(pumpUntil([&] { return !engine().gainTicking(); })) << "ends with its ramp";
    EXPECT_EQ(shownOn(engine(), "a"), std::vector<Shown>{}) << "at 0 nothing shows";
    ASSERT_TRUE(shows(*program, all(Colour::kBlack)));
    // Taken after the last change has shown, so any later write makes the two maps differ.
    const std::map<std::string, int> atEnd = writes.written();
    clock.advanceMs(500);
    // Forces a redraw after the ramp: even that must write nothing.
    engine().applyAlphas();
    ASSERT_TRUE(shows(*program, all(Colour::kBlack)));
    EXPECT_EQ(writes.written(), atEnd) << "nothing moves after the ramp's end";
  }

  // The tick also ends with the ramping input, and with the engine.
  ASSERT_TRUE(engine().setGain("a", 1.0, 1000, std::nullopt));
  // Removed while its ramp has the full 1000 ms left and the clock stands still, so only the
  // removal can end the tick.
  ASSERT_TRUE(engine().removeInput("a"));
  EXPECT_TRUE(pumpUntil([&] { return !engine().gainTicking(); }));
  ASSERT_TRUE(engine().setGain("b", 0.0, 1000, std::nullopt));
  EXPECT_TRUE(engine().gainTicking());
  engine().stop("test over");
  // Checked without pumping: stop() itself must have ended the tick by the time it returns.
  EXPECT_FALSE(engine().gainTicking());
}

TEST_F(Composition, AtHalfGainTheInputShowsHalfwayOverBlack) {
  // Reads the centre pixel of a newer frame, with the same margin as shows(). An empty pixel keeps
  // the wait going, so on success the result holds a value.
  const auto pixelAfterChange = [&](std::optional<std::array<uint8_t, 4>>& out) {
    const uint64_t after = program->frames() + 1;
    return pumpUntil([&] { return program->frames() > after && (out = program->pixel(160, 90)); });
  };
  std::optional<std::array<uint8_t, 4>> black, red, half;
  ASSERT_TRUE(shows(*program, all(Colour::kBlack)));
  ASSERT_TRUE(pixelAfterChange(black));
  engine().setProgram("a", "cut", 0, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(shows(*program, all(Colour::kRed)));
  ASSERT_TRUE(pixelAfterChange(red));
  ASSERT_TRUE(engine().setGain("a", 0.5, 0, std::nullopt));
  const auto halfway = [&] {
    for (size_t i = 1; i < 4; ++i) {
      // Compares doubled values to avoid rounding a mean; 8 here allows 4 levels either way. With
      // V at 128 for black and 240 for red, the middle is 184, and 180 to 188 passes.
      if (std::abs(2 * (*half)[i] - (*black)[i] - (*red)[i]) > 8) return false;
    }
    return true;
  };
  // The change shows within a few frames.
  bool matched = false;
  // Frames composed before the new gain took effect may still arrive, so up to 30 are tried before
  // the test fails.
  for (int frame = 0; frame < 30 && !matched; ++frame) {
    ASSERT_TRUE(pixelAfterChange(half));
    matched = halfway();
  }
  EXPECT_TRUE(matched) << "Y " << int((*half)[1]) << " U " << int((*half)[2]) << " V "
                       << int((*half)[3]);
}

}  // namespace
}  // namespace tolvan

// How a layer draws its input: the look it nests in its box, the combined
// style and crop, and the portrait Program's framing. Pure computations.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "production/LayerLook.h"

namespace tolvan {
namespace {

// Sets only the id and the geometry. Every other field keeps its default, and the tests rely on
// that: an unset fit, crop or style leaves the input's own in force.
OverlayLayer box(double x, double y, double width, double height) {
  OverlayLayer layer;
  layer.inputId = "a";
  layer.x = x;
  layer.y = y;
  layer.width = width;
  layer.height = height;
  return layer;
}

// The fractions here count within the layer's box, not within the Program. The default look fills
// that box.
InputLook ownBox(double x, double y, double width, double height) {
  InputLook look;
  look.x = x;
  look.y = y;
  look.width = width;
  look.height = height;
  return look;
}

// The look's offset and size are scaled by the layer's box, then shifted by its origin. In the
// second case x is 0.5 + 0.5 * 0.5 = 0.75 and the width 0.5 * 0.5 = 0.25. The third case keeps a
// box that reaches outside 0..1: -1 + 0.25 * 2 = -0.5, with no clamping.
TEST(LayerLook, TheInputsLookIsNestedInTheLayersBox) {
  struct Case {
    InputLook own;
    OverlayLayer layer;
    double x, y, width, height;
  } cases[] = {
      {ownBox(0, 0, 1, 1), box(0.5, 0, 0.5, 1), 0.5, 0, 0.5, 1},
      {ownBox(0.5, 0.5, 0.5, 0.5), box(0.5, 0, 0.5, 1), 0.75, 0.5, 0.25, 0.5},
      {ownBox(0.25, 0, 0.5, 1), box(-1, 2, 2, 0.5), -0.5, 2, 1, 0.5},
  };
  for (const Case& c : cases) {
    const InputLook look = layerLook(c.own, c.layer, 1.0);
    EXPECT_DOUBLE_EQ(look.x, c.x);
    EXPECT_DOUBLE_EQ(look.y, c.y);
    EXPECT_DOUBLE_EQ(look.width, c.width);
    EXPECT_DOUBLE_EQ(look.height, c.height);
  }
}

TEST(LayerLook, OpacityFitFocusStyleAndCropComeFromTheLayerOverTheInput) {
  InputLook own;
  own.opacity = 0.8;
  own.fit = "contain";
  own.crop = {0.1, 0.1, 0, 0};
  own.style.flipH = true;
  OverlayLayer layer = box(0, 0, 1, 1);
  layer.opacity = 0.5;

  // The third argument is the gain, and it scales the opacity: 0.8 * 0.5 * 0.5 = 0.2.
  InputLook plain = layerLook(own, layer, 0.5);
  EXPECT_DOUBLE_EQ(plain.opacity, 0.2) << "look x layer x gain";
  EXPECT_EQ(plain.fit, "contain") << "an empty fit keeps the input's";
  EXPECT_FALSE(plain.focus.has_value());
  EXPECT_DOUBLE_EQ(plain.crop.left, 0.1) << "a layer without a crop keeps the look's";
  EXPECT_TRUE(plain.style.flipH);

  layer.fit = "stretch";
  layer.style.flipH = true;
  // The order is left, right, top, bottom. The look already cuts 0.1 on the left and right, so the
  // layer's 0.5 applies to the remaining 0.8 and gives 0.5 in all. Nothing was cut at the top, so
  // 0.2 stays 0.2.
  layer.crop = {0.5, 0, 0.2, 0};
  InputLook given = layerLook(own, layer, 1.0);
  EXPECT_EQ(given.fit, "stretch");
  EXPECT_FALSE(given.style.flipH) << "two flips cancel";
  EXPECT_DOUBLE_EQ(given.crop.left, 0.1 + 0.8 * 0.5) << "of what the look still shows";
  EXPECT_DOUBLE_EQ(given.crop.top, 0.2);

  // The layer still asks for "stretch" here, so this also shows that a focus wins over an explicit
  // fit.
  layer.focus = LookFocus{0.2, 0.3, 2};
  InputLook focused = layerLook(own, layer, 1.0);
  EXPECT_EQ(focused.fit, "cover") << "a focus always covers";
  ASSERT_TRUE(focused.focus.has_value());
  EXPECT_DOUBLE_EQ(focused.focus->zoom, 2);
}

// An empty or "normal" blend on top counts as not given and keeps the base's; with both empty the
// result is "normal". A border width of 0 on top keeps the base's width and colour together, so
// the white given with it is ignored. Flips cancel per axis: in the last case both flip
// horizontally, which leaves only the vertical flip.
TEST(LayerLook, StylesCombine) {
  auto style = [](const std::string& blend, int32_t width, uint32_t color, bool h, bool v) {
    PictureStyle out;
    out.blend = blend;
    out.borderWidth = width;
    out.borderColor = color;
    out.flipH = h;
    out.flipV = v;
    return out;
  };
  struct Case {
    PictureStyle base, over, expected;
  } cases[] = {
      {style("multiply", 0, 0, false, false), style("normal", 0, 0, false, false),
       style("multiply", 0, 0, false, false)},
      {style("multiply", 0, 0, false, false), style("", 0, 0, false, false),
       style("multiply", 0, 0, false, false)},
      {style("", 0, 0, false, false), style("", 0, 0, false, false),
       style("normal", 0, 0, false, false)},
      {style("multiply", 0, 0, false, false), style("screen", 0, 0, false, false),
       style("screen", 0, 0, false, false)},
      {style("normal", 4, 0xff0000ffu, false, false), style("normal", 0, 0xffffffffu, false, false),
       style("normal", 4, 0xff0000ffu, false, false)},
      {style("normal", 4, 0xff0000ffu, true, false), style("normal", 2, 0x80ffffffu, true, true),
       style("normal", 2, 0x80ffffffu, false, true)},
  };
  for (const Case& c : cases) {
    const PictureStyle got = styleOf(c.base, c.over);
    EXPECT_EQ(got.blend, c.expected.blend);
    EXPECT_EQ(got.borderWidth, c.expected.borderWidth);
    EXPECT_EQ(got.borderColor, c.expected.borderColor);
    EXPECT_EQ(got.flipH, c.expected.flipH);
    EXPECT_EQ(got.flipV, c.expected.flipV);
  }
}

// A layer's cut is a fraction of what the look leaves on that axis: 0.2 + 0.6 * 0.25 = 0.35 on the
// left in the second case. In the third, both sides reach 0.5 and together remove everything, so
// each is scaled by 0.95 to 0.475.
TEST(LayerLook, CropsCombineAndKeepFivePercentOfEachAxis) {
  struct Case {
    CropFractions look, layer, expected;
  } cases[] = {
      {{0, 0, 0, 0}, {0.25, 0, 0, 0.5}, {0.25, 0, 0, 0.5}},
      {{0.2, 0.2, 0.1, 0.1}, {0.25, 0.25, 0.25, 0}, {0.35, 0.35, 0.3, 0.1}},
      {{0.2, 0.2, 0, 0}, {0.5, 0.5, 0, 0}, {0.475, 0.475, 0, 0}},
      // 0.9 + 0.6 would remove more than 95 %: scaled back to 0.95 in all.
      {{0.9, 0, 0, 0}, {0, 6.0, 0, 0}, {0.9 * 0.95 / 1.5, 0.6 * 0.95 / 1.5, 0, 0}},
  };
  for (const Case& c : cases) {
    InputLook look;
    look.crop = c.look;
    // Changes the look in place, so each case starts from a fresh one.
    combineCrop(look, c.layer);
    EXPECT_NEAR(look.crop.left, c.expected.left, 1e-9);
    EXPECT_NEAR(look.crop.right, c.expected.right, 1e-9);
    EXPECT_NEAR(look.crop.top, c.expected.top, 1e-9);
    EXPECT_NEAR(look.crop.bottom, c.expected.bottom, 1e-9);
  }
}

// A 1920x1080 source of `own` in a 1920x1080 Program.
LayerContext fullHd(const InputLook& own, const ProgramFormat& portrait) {
  // The context keeps a pointer to the look, not a copy. The look must outlive it, and later
  // changes to the look show through.
  LayerContext context;
  context.own = &own;
  context.sourceWidth = 1920;
  context.sourceHeight = 1080;
  context.program = {1920, 1080, 30};
  context.portrait = portrait;
  return context;
}

// A framing x or y of -1, 0 or 1 picks the start, middle or end of the spare room or of the
// excess. Contained at scale 2 the frame is 2160 x 1215: half its width is cut, and 705 rows stay
// free, so y is 0, 353 or 705. Covered, 1080 / 3413.33 of the width shows and 0.68359375 is cut,
// shared out by x.
TEST(LayerLook, ThePortraitProgramFramesTheWholeShownSource) {
  InputLook own;
  const LayerContext context = fullHd(own, {1080, 1920, 30});
  struct Case {
    PortraitFraming framing;
    int32_t x, y, width, height;
    double cropLeft, cropRight;
  } cases[] = {
      // Contained: the whole frame, centred, left and right edges.
      {{"contain", 1, 0, 0}, 0, 656, 1080, 608, 0, 0},
      {{"contain", 1, -1, 0}, 0, 656, 1080, 608, 0, 0},
      {{"contain", 2, -1, -1}, 0, 0, 1080, 1215, 0, 0.5},
      {{"contain", 2, 1, 1}, 0, 705, 1080, 1215, 0.5, 0},
      {{"contain", 2, 0, 0}, 0, 353, 1080, 1215, 0.25, 0.25},
      // Covered: 1080 of the 3413 1/3 pixels the frame is scaled to show.
      {{"cover", 1, 0, 0}, 0, 0, 1080, 1920, 0.341796875, 0.341796875},
      {{"cover", 1, -1, 0}, 0, 0, 1080, 1920, 0, 0.68359375},
      {{"cover", 1, 1, 0}, 0, 0, 1080, 1920, 0.68359375, 0},
  };
  for (const Case& c : cases) {
    OverlayLayer layer = box(0, 0, 1, 1);
    layer.framing = c.framing;
    bool visible = false;
    // Picture 2 is the portrait Program. The flag starts false, so the call has to set it.
    const Placement placed = placeLayer(context, layer, 2, &visible);
    SCOPED_TRACE(c.framing.fit + " " + std::to_string(c.framing.scale) + " " +
                 std::to_string(c.framing.x));
    EXPECT_TRUE(visible);
    EXPECT_EQ(placed.x, c.x);
    EXPECT_EQ(placed.y, c.y);
    EXPECT_EQ(placed.width, c.width);
    EXPECT_EQ(placed.height, c.height);
    EXPECT_NEAR(placed.crop.left, c.cropLeft, 1e-6);
    EXPECT_NEAR(placed.crop.right, c.cropRight, 1e-6);
  }

  // A rotated input isn't framed: its frame, contained in the layer's box
  // (1080 x 607.5), is turned upright.
  own.rotation = 90;
  OverlayLayer layer = box(0, 0, 1, 1);
  layer.framing = PortraitFraming{"cover", 1, -1, 0};
  // Were the framing applied, "cover" would fill 1080 x 1920; 608 x 1080 shows that it is ignored.
  // The context sees the rotation through its pointer.
  const Placement turned = placeLayer(context, layer, 2, nullptr);
  EXPECT_EQ(turned.width, 608);
  EXPECT_EQ(turned.height, 1080);
}

// Position, size, crop and opacity all move linearly with the amount. Halfway, x is 1152 / 2 =
// 576, the width (960 + 768) / 2 = 864, the left crop 0.1 and the opacity (0.5 + 1) / 2 = 0.75.
TEST(LayerLook, AMergingBoxLiesBetweenWhereItComesFromAndItsOwnPlace) {
  InputLook own;
  const LayerContext context = fullHd(own, {1920, 1080, 30});
  OverlayLayer layer = box(0.5, 0.5, 0.5, 0.5);
  layer.crop = {0.2, 0, 0, 0};  // contained, cut in place: 768 x 540 at 1152, 540
  layer.mergeFrom = std::make_shared<OverlayLayer>(box(0, 0, 0.5, 0.5));
  layer.mergeFrom->opacity = 0.5;
  struct Case {
    double amount;
    int32_t x, y, width, height;
    double cropLeft, opacity;
  } cases[] = {
      {0, 0, 0, 960, 540, 0, 0.5},
      {0.5, 576, 270, 864, 540, 0.1, 0.75},
      {1, 1152, 540, 768, 540, 0.2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("amount " + std::to_string(c.amount));
    layer.mergeAmount = c.amount;
    // Pictures 0 and 1 both follow the merge and must agree.
    for (int picture : {0, 1}) {
      const Placement placed = placeLayer(context, layer, picture, nullptr);
      EXPECT_EQ(placed.x, c.x);
      EXPECT_EQ(placed.y, c.y);
      EXPECT_EQ(placed.width, c.width);
      EXPECT_EQ(placed.height, c.height);
      EXPECT_NEAR(placed.crop.left, c.cropLeft, 1e-9);
      EXPECT_DOUBLE_EQ(drawnLook(context, layer, picture).opacity, c.opacity);
    }
  }
  // The portrait Program draws the layer in its own place.
  layer.mergeAmount = 0;
  // With amount 0 a merging picture would start at x 0 and be 960 wide. The portrait format here
  // is also 1920x1080, so the layer's own place has the same pixel numbers as above.
  const Placement portrait = placeLayer(context, layer, 2, nullptr);
  EXPECT_EQ(portrait.x, 1152);
  EXPECT_EQ(portrait.width, 768);
}

}  // namespace
}  // namespace tolvan

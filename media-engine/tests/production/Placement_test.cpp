// Where a look puts an input's frames in a picture, and the JSON of looks and
// rectangles. Pure computations: no GStreamer needed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "production/Placement.h"

namespace tolvan {
namespace {

// Every expected rectangle in the table is worked out in pixels of this 1920x1080 picture, so
// another size here would invalidate all of them.
const ProgramFormat kHd{1920, 1080, 30};

// The rectangle is in whole pixels and the crop in fractions of the source, in the order left,
// right, top, bottom.
struct Expected {
  int32_t x, y, width, height;
  CropFractions crop;
};

struct Case {
  std::string name;
  InputLook look;
  int32_t sourceWidth;
  int32_t sourceHeight;
  bool cut;
  Expected expected;
  // Last and defaulted, so that only the rows expecting an invisible box spell it out.
  bool visible = true;
};

// The box is given in fractions of the picture: a width of 0.5 comes to 960 pixels of 1920.
InputLook look(double x, double y, double width, double height, const std::string& fit,
               CropFractions crop = {}) {
  InputLook out;
  out.x = x;
  out.y = y;
  out.width = width;
  out.height = height;
  out.fit = fit;
  out.crop = crop;
  return out;
}

// This helper and the next two take the look by value and return it, so a row can nest them, as in
// flippedH(focused(look(...), 0, 0, 1)).
InputLook flippedH(InputLook in) {
  in.style.flipH = true;
  return in;
}

// The zoom is stored as given, which lets rows hand placeInput values beyond its range, such as 9
// and 0.2.
InputLook focused(InputLook in, double x, double y, double zoom) {
  in.focus = LookFocus{x, y, zoom};
  return in;
}

InputLook rotated(InputLook in, double degrees) {
  in.rotation = degrees;
  return in;
}

TEST(Placement, LooksArePlacedCroppedAndCut) {
  // 0.5625 of 1920 is 1080 pixels, as wide as the picture is high. Covering that square, a
  // 1920x1080 source keeps 0.5625 of its width and loses 0.4375: 0.21875 a side when centred, all
  // of it on the right when focused top-left. At zoom 4 it keeps 0.140625 of the width and 0.25 of
  // the height.
  const double tall = 1080.0 / 1920.0;  // a square box in a 16:9 picture
  // A contained 1080x1920 source is scaled by 0.5625 to 607.5x1080. Centred, its x is (1920 -
  // 607.5) / 2 = 656.25, rounded to 656, and its width rounds to 608. Turned by 90 degrees, a full
  // 1920x1080 box becomes 1080x1920 about the same centre, hence x 420 and y -420.
  const Case cases[] = {
      // "contain" aligns by where the box's centre lies.
      {"contained portrait source, centred", InputLook{}, 1080, 1920, false,
       {656, 0, 608, 1080, {}}},
      {"left-aligned when the box centre is left of 0.45", look(0, 0, 0.5, 1, "contain"), 1080,
       1920, false, {0, 0, 608, 1080, {}}},
      {"right-aligned, 1312.5 rounds away from zero", look(0.5, 0, 0.5, 1, "contain"), 1080,
       1920, false, {1313, 0, 608, 1080, {}}},
      {"a crop shrinks the contained box in place", look(0, 0, 1, 1, "contain", {0.25, 0, 0, 0.5}),
       1920, 1080, false, {480, 0, 1440, 540, {0.25, 0, 0, 0.5}}},
      {"flipped, the left crop comes off the right", flippedH(look(0, 0, 1, 1, "contain", {0.25, 0, 0, 0})),
       1920, 1080, false, {0, 0, 1440, 1080, {0.25, 0, 0, 0}}},
      {"a source of no size counts as 1 x 1", InputLook{}, 0, 0, false, {420, 0, 1080, 1080, {}}},
      // "cover" without a focus crops around the centre of the cropped region.
      {"cover crops both sides alike", look(0, 0, tall, 1, "cover"), 1920, 1080, false,
       {0, 0, 1080, 1080, {0.21875, 0.21875, 0, 0}}},
      {"cover centres on the cropped region", look(0, 0, tall, 1, "cover", {0.2, 0, 0, 0}), 1920,
       1080, false, {0, 0, 1080, 1080, {0.31875, 0.11875, 0, 0}}},
      {"cover of a source of no size removes nothing", look(0, 0, tall, 1, "cover"), 0, 0, false,
       {0, 0, 1080, 1080, {}}},
      // With a focus the point comes to the box's centre as far as it can.
      {"focus at the top-left corner", focused(look(0, 0, tall, 1, "cover"), 0, 0, 1), 1920, 1080,
       false, {0, 0, 1080, 1080, {0, 0.4375, 0, 0}}},
      {"a zoom above 4 acts as 4", focused(look(0, 0, tall, 1, "cover"), 0, 0, 9), 1920, 1080,
       false, {0, 0, 1080, 1080, {0, 0.859375, 0, 0.75}}},
      {"a zoom below 1 acts as 1", focused(look(0, 0, tall, 1, "cover"), 0, 0, 0.2), 1920, 1080,
       false, {0, 0, 1080, 1080, {0, 0.4375, 0, 0}}},
      {"a flipped focus shows the mirrored corner", flippedH(focused(look(0, 0, tall, 1, "cover"), 0, 0, 1)),
       1920, 1080, false, {0, 0, 1080, 1080, {0.4375, 0, 0, 0}}},
      // "stretch" fills the box with the cropped source.
      {"stretch keeps the box", look(0.25, 0.25, 0.5, 0.5, "stretch", {0.1, 0, 0, 0}), 640, 480,
       false, {480, 270, 960, 540, {0.1, 0, 0, 0}}},
      // Cutting to the picture.
      {"a box half outside is cut and its crop grows", look(0.5, 0, 1, 1, "stretch"), 1920, 1080,
       true, {960, 0, 960, 1080, {0, 0.5, 0, 0}}},
      {"flipped, the cut crops the other side", flippedH(look(0.5, 0, 1, 1, "stretch")), 1920,
       1080, true, {960, 0, 960, 1080, {0.5, 0, 0, 0}}},
      {"a box wholly outside keeps its size", look(2, 0, 1, 1, "stretch"), 1920, 1080, true,
       {3840, 0, 1920, 1080, {}}, false},
      {"uncut, a box wholly outside is not visible either", look(0, -3, 1, 1, "stretch"), 1920,
       1080, false, {0, -3240, 1920, 1080, {}}, false},
      {"never 0 pixels however small (and not visible below 1)",
       look(0, 0, 0.0001, 0.0001, "stretch"), 1920, 1080, false, {0, 0, 1, 1, {}}, false},
      // Rotation.
      {"0.005 degree is no rotation", rotated(look(0.5, 0, 1, 1, "stretch"), 0.005), 1920, 1080,
       true, {960, 0, 960, 1080, {0, 0.5, 0, 0}}},
      {"90 degrees swaps width and height and is never cut", rotated(InputLook{}, 90), 1920, 1080,
       true, {420, -420, 1080, 1920, {}}},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected answer, so a placeInput that never wrote the flag
    // would fail the row.
    bool visible = !c.visible;
    const Placement p = placeInput(c.look, kHd, c.sourceWidth, c.sourceHeight, c.cut, &visible);
    EXPECT_EQ(p.x, c.expected.x) << c.name;
    EXPECT_EQ(p.y, c.expected.y) << c.name;
    EXPECT_EQ(p.width, c.expected.width) << c.name;
    EXPECT_EQ(p.height, c.expected.height) << c.name;
    // Crops come out of floating-point divisions and get a tolerance, while the pixel values above
    // must match exactly.
    EXPECT_NEAR(p.crop.left, c.expected.crop.left, 1e-9) << c.name;
    EXPECT_NEAR(p.crop.right, c.expected.crop.right, 1e-9) << c.name;
    EXPECT_NEAR(p.crop.top, c.expected.crop.top, 1e-9) << c.name;
    EXPECT_NEAR(p.crop.bottom, c.expected.crop.bottom, 1e-9) << c.name;
    EXPECT_EQ(visible, c.visible) << c.name;
  }
}

// The content size keeps the 607.5 that the rectangle rounds to 608, and stays 1920x1080 where the
// turned rectangle is 1080x1920. Null is passed for the visibility flag, which these calls don't
// need.
TEST(Placement, ContentSizeIsUnroundedAndBeforeRotation) {
  const Placement contained = placeInput(InputLook{}, kHd, 1080, 1920, false, nullptr);
  EXPECT_DOUBLE_EQ(contained.contentWidth, 607.5);
  EXPECT_DOUBLE_EQ(contained.contentHeight, 1080.0);
  const Placement turned = placeInput(rotated(InputLook{}, 90), kHd, 1920, 1080, false, nullptr);
  EXPECT_DOUBLE_EQ(turned.contentWidth, 1920.0);
  EXPECT_DOUBLE_EQ(turned.contentHeight, 1080.0);
}

TEST(Placement, LookJsonWritesTheStyleOnlyWhereItDiffers) {
  const Json plain = InputLook{}.toJson();
  EXPECT_EQ(plain, (Json{{"x", 0.0},
                         {"y", 0.0},
                         {"width", 1.0},
                         {"height", 1.0},
                         {"fit", "contain"},
                         {"opacity", 1.0},
                         {"crop", {{"left", 0.0}, {"right", 0.0}, {"top", 0.0}, {"bottom", 0.0}}},
                         {"rotation", 0.0}}));
  EXPECT_EQ(plain.size(), 8u);

  InputLook styled;
  styled.style.blend = "multiply";
  styled.style.borderWidth = 4;
  styled.style.borderColor = 0xFF00FF00u;
  styled.style.flipH = true;
  styled.focus = LookFocus{0.1, 0.2, 2};
  // Const matters here: on a mutable Json, operator[] would insert a null for a missing key and
  // upset the count at the end.
  const Json json = styled.toJson();
  EXPECT_EQ(json["blend"], "multiply");
  EXPECT_EQ(json["border"], (Json{{"width", 4}, {"color", 0xFF00FF00u}}));
  // Json compares numbers by value whatever their signedness, so the equality above doesn't settle
  // the stored type. 0xFF00FF00 is too large for a signed 32-bit integer.
  EXPECT_TRUE(json["border"]["color"].is_number_unsigned());
  EXPECT_EQ(json["flipH"], true);
  EXPECT_FALSE(json.contains("flipV")) << "never written false";
  EXPECT_FALSE(json.contains("focus"));
  // The eight keys of a plain look plus blend, border and flipH.
  EXPECT_EQ(json.size(), 11u);
}

// Only all four values at -1 mean not placed: a lone -1 is a real position, one pixel left of the
// picture.
TEST(Placement, RectJsonIsNullUntilPlaced) {
  EXPECT_TRUE(rectJson({-1, -1, -1, -1}).is_null());
  EXPECT_EQ(rectJson({-1, 5, 10, 20}), (Json{{"x", -1}, {"y", 5}, {"width", 10}, {"height", 20}}));
}

}  // namespace
}  // namespace tolvan

/*
 * Feeds small JSON requests to the readers that turn request parameters into engine values, and
 * compares the result or the error text with a table row. The reader tables start from fresh
 * outputs and a known error text, so they show what a reader writes and what it leaves alone. An
 * absent key means something different to each reader: no mode, the master bus, or the values the
 * caller already had. Error texts are compared whole, so rewording one in a reader means changing
 * it here too.
 */
#include "engine/RequestShapes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "audio/AudioMixer.h"

namespace tolvan {
namespace {

using params::readAudioBus;
using params::readLayerCrop;
using params::readModeRequest;
using params::readStyle;
using params::readVec3;

// Malformed text throws, so a typing error in a table fails the test instead of becoming a case.
// The parser keeps number kinds apart: 1920 is an integer and 1920.0 is not, which some cases
// depend on.
Json J(const char* text) { return Json::parse(text); }

// Put into the error string before a call. Finding it unchanged afterwards proves that a
// successful read doesn't touch the caller's error, not even to clear it.
constexpr const char* kStaleError = "stale error";

// The braces fill CameraModeRequest by position, so the argument order here must follow its field
// order. The two defaults are also what the reader must give when format and convert are absent.
CameraModeRequest mode(int32_t width, int32_t height, int32_t num, int32_t den,
                       std::string format = "", bool convert = false) {
  return {width, height, num, den, std::move(format), convert};
}

TEST(ReadModeRequest, ReadsTheModeObject) {
  // This message covers text that isn't digits, a slash and digits. Six digits a side still pass
  // (999999/999999), while 1000000/1 has seven and fails.
  const std::string fraction =
      "mode.framerate must be a fraction such as \"60000/1001\"";
  // Used when the fraction is well formed but a part is zero, as in 0/1 or 30/000, and when the
  // format has lower-case letters or a hyphen.
  const std::string positive =
      "mode.framerate must be positive and mode.format a pixel format name";
  // Comes after the check that framerate is there: an empty mode object is told that framerate is
  // missing, and only a mode with a framerate gets this message.
  const std::string size = "mode.width and mode.height are required";
  // The width 4294969216 is 2^32 + 1920. Cut to 32 bits before the range check it would become
  // 1920 and pass, so the check has to see the full number. The framerate 030/001 must read as
  // 30/1, in decimal: read as octal, 030 would be 24.
  struct Case {
    Json params;
    bool ok;
    // Empty on a successful row means that no mode was asked for: an absent key and an explicit
    // null count the same. On a failing row it isn't compared.
    std::optional<CameraModeRequest> value;
    // Length is tested before form: 300000000000/1001 has 12 + 1 + 4 = 17 characters, so it gets
    // the message about 16 characters and not the one about fractions.
    std::string message;
  } cases[] = {
      {J(R"({})"), true, std::nullopt, ""},
      {J(R"({"mode": null})"), true, std::nullopt, ""},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1"}})"),
       true, mode(1920, 1080, 30, 1), ""},
      {J(R"({"mode": {"width": 1920, "height": 1080,
                      "framerate": "60000/1001", "format": "NV12",
                      "convert": true}})"),
       true, mode(1920, 1080, 60000, 1001, "NV12", true), ""},
      {J(R"({"mode": {"width": 16, "height": 16, "framerate": "030/001"}})"),
       true, mode(16, 16, 30, 1), ""},
      {J(R"({"mode": {"width": 7680, "height": 4320,
                      "framerate": "999999/999999", "format": "P010_10LE"}})"),
       true, mode(7680, 4320, 999999, 999999, "P010_10LE"), ""},
      {J(R"({"mode": "1080p30"})"), false, std::nullopt,
       "mode must be an object"},
      {J(R"({"mode": [1920, 1080]})"), false, std::nullopt,
       "mode must be an object"},
      {J(R"({"mode": {}})"), false, std::nullopt,
       "mode: framerate is required"},
      {J(R"({"mode": {"width": 1920, "framerate": "30/1"}})"), false,
       std::nullopt, size},
      {J(R"({"mode": {"height": 1080, "framerate": "30/1"}})"), false,
       std::nullopt, size},
      {J(R"({"mode": {"width": 15, "height": 1080}})"), false, std::nullopt,
       "mode: width must be an integer from 16 to 7680"},
      {J(R"({"mode": {"width": 1920.0, "height": 1080, "framerate": "30/1"}})"),
       false, std::nullopt, "mode: width must be an integer from 16 to 7680"},
      {J(R"({"mode": {"width": 4294969216, "height": 1080,
                      "framerate": "30/1"}})"),
       false, std::nullopt, "mode: width must be an integer from 16 to 7680"},
      {J(R"({"mode": {"width": 1920, "height": 4321, "framerate": "30/1"}})"),
       false, std::nullopt, "mode: height must be an integer from 16 to 4320"},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": 30}})"),
       false, std::nullopt,
       "mode: framerate must be a string of 1 to 16 characters"},
      {J(R"({"mode": {"width": 1920, "height": 1080,
                      "framerate": "300000000000/1001"}})"),
       false, std::nullopt,
       "mode: framerate must be a string of 1 to 16 characters"},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1",
                      "format": ""}})"),
       false, std::nullopt,
       "mode: format must be a string of 1 to 16 characters"},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1",
                      "convert": 1}})"),
       false, std::nullopt, "mode: convert must be true or false"},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080,
                      "framerate": "1000000/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "-30/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": " 30/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "29.97/1"}})"),
       false, std::nullopt, fraction},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "0/1"}})"),
       false, std::nullopt, positive},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/000"}})"),
       false, std::nullopt, positive},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1",
                      "format": "nv12"}})"),
       false, std::nullopt, positive},
      {J(R"({"mode": {"width": 1920, "height": 1080, "framerate": "30/1",
                      "format": "NV-12"}})"),
       false, std::nullopt, positive},
      // The first bad key in reading order decides the message.
      {J(R"({"mode": {"width": 1, "height": 1, "format": 5}})"), false,
       std::nullopt, "mode: width must be an integer from 16 to 7680"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so without this trace a failure wouldn't say which
    // request caused it.
    SCOPED_TRACE(dumpJson(c.params));
    std::optional<CameraModeRequest> out;
    std::string error = kStaleError;
    // A wrong result ends the whole test here, so the rows after it don't run.
    ASSERT_EQ(readModeRequest(c.params, out, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.message);
      continue;
    }
    EXPECT_EQ(error, kStaleError);
    // Once both are known to be filled or both empty, the check of out on the next line also
    // protects the reads of c.value below.
    ASSERT_EQ(out.has_value(), c.value.has_value());
    if (!out) continue;
    EXPECT_EQ(out->width, c.value->width);
    EXPECT_EQ(out->height, c.value->height);
    EXPECT_EQ(out->rateNumerator, c.value->rateNumerator);
    EXPECT_EQ(out->rateDenominator, c.value->rateDenominator);
    EXPECT_EQ(out->format, c.value->format);
    EXPECT_EQ(out->convert, c.value->convert);
  }
}

TEST(ReadStyle, ReadsBlendFlipsAndBorder) {
  // Names are compared with their case, so "Multiply" fails. A null blend fails as well, although
  // a null border counts as absent.
  const std::string blendMessage =
      "blend must be one of: normal, multiply, screen, overlay, darken, "
      "lighten, color-dodge, color-burn, hard-light, soft-light, difference, "
      "exclusion, add, subtract, color, luminosity";
  const std::string colorFormat = "border: color must be #rrggbb";
  // The caller's style before reading: a border already set, so that what
  // the reader keeps and what it replaces can be told apart.
  PictureStyle before;
  // No accepted border in the table has this width or this colour, so finding them afterwards
  // means the reader kept the caller's border.
  before.borderWidth = 6;
  before.borderColor = 0x11223344;
  struct Case {
    Json params;
    bool ok;
    // A request without a blend must end up as "normal".
    std::string blend;
    bool flipH, flipV;
    // A border object replaces the old border as a whole: with only a colour given, the width
    // becomes 0 and doesn't stay 6.
    int32_t borderWidth;
    // Laid out as 0xAARRGGBB, with the opacity in the top byte. Opacity 0.5 gives 127.5, rounded
    // to 128 or 0x80, so #00ff00 becomes 0x8000FF00. Without an opacity the top byte is 0xFF, and
    // with 0 the colour bits are still kept.
    uint32_t borderColor;
    // A colour over 7 characters fails on its length before its form is looked at: #ff8000ff has
    // 9. "ff8000a" has just 7 and fails on form, for want of the #. Blend is read before border,
    // so when both are bad the blend message wins.
    std::string message;
  } cases[] = {
      {J(R"({})"), true, "normal", false, false, 6, 0x11223344, ""},
      {J(R"({"border": null})"), true, "normal", false, false, 6, 0x11223344,
       ""},
      {J(R"({"blend": "color-dodge", "flipH": true, "flipV": true})"), true,
       "color-dodge", true, true, 6, 0x11223344, ""},
      {J(R"({"blend": "luminosity", "flipV": false})"), true, "luminosity",
       false, false, 6, 0x11223344, ""},
      {J(R"({"border": {"width": 4, "color": "#FF8000"}})"), true, "normal",
       false, false, 4, 0xFFFF8000, ""},
      {J(R"({"border": {"width": 2, "color": "#00ff00", "opacity": 0.5}})"),
       true, "normal", false, false, 2, 0x8000FF00, ""},
      {J(R"({"border": {"width": 200, "color": "#AbCdEf", "opacity": 0}})"),
       true, "normal", false, false, 200, 0x00ABCDEF, ""},
      {J(R"({"border": {"color": "#000000", "opacity": 1}})"), true, "normal",
       false, false, 0, 0xFF000000, ""},
      {J(R"({"blend": "Multiply"})"), false, "", false, false, 0, 0,
       blendMessage},
      {J(R"({"blend": "plus"})"), false, "", false, false, 0, 0, blendMessage},
      {J(R"({"blend": null})"), false, "", false, false, 0, 0, blendMessage},
      {J(R"({"flipH": 1})"), false, "", false, false, 0, 0,
       "flipH must be true or false"},
      {J(R"({"flipV": "yes"})"), false, "", false, false, 0, 0,
       "flipV must be true or false"},
      {J(R"({"border": {"width": 4}})"), false, "", false, false, 0, 0,
       "border: color is required"},
      {J(R"({"border": {}})"), false, "", false, false, 0, 0,
       "border: color is required"},
      {J(R"({"border": {"width": 4, "color": "#fff"}})"), false, "", false,
       false, 0, 0, colorFormat},
      {J(R"({"border": {"width": 4, "color": "#ff80zz"}})"), false, "", false,
       false, 0, 0, colorFormat},
      {J(R"({"border": {"width": 4, "color": "ff8000a"}})"), false, "", false,
       false, 0, 0, colorFormat},
      {J(R"({"border": {"width": 4, "color": "#ff8000ff"}})"), false, "",
       false, false, 0, 0,
       "border: color must be a string of 1 to 7 characters"},
      {J(R"({"border": {"width": 201, "color": "#ffffff"}})"), false, "",
       false, false, 0, 0, "border: width must be an integer from 0 to 200"},
      {J(R"({"border": {"width": -1, "color": "#ffffff"}})"), false, "", false,
       false, 0, 0, "border: width must be an integer from 0 to 200"},
      {J(R"({"border": {"width": 4.5, "color": "#ffffff"}})"), false, "",
       false, false, 0, 0, "border: width must be an integer from 0 to 200"},
      {J(R"({"border": {"width": 4, "color": "#ffffff", "opacity": 1.5}})"),
       false, "", false, false, 0, 0,
       "border: opacity must be a number from 0 to 1"},
      {J(R"({"border": "thin"})"), false, "", false, false, 0, 0,
       "border: must be an object"},
      {J(R"({"border": [4, "#ffffff"]})"), false, "", false, false, 0, 0,
       "border: must be an object"},
      {J(R"({"blend": "bad", "border": "bad"})"), false, "", false, false, 0, 0,
       blendMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // A fresh copy for each row, so a border read in one can't pass for a kept border in the next.
    PictureStyle style = before;
    std::string error = kStaleError;
    ASSERT_EQ(readStyle(c.params, style, error), c.ok);
    // The style isn't compared after a failure, so these rows promise nothing about what a failed
    // read leaves in it.
    if (!c.ok) {
      EXPECT_EQ(error, c.message);
      continue;
    }
    EXPECT_EQ(error, kStaleError);
    EXPECT_EQ(style.blend, c.blend);
    EXPECT_EQ(style.flipH, c.flipH);
    EXPECT_EQ(style.flipV, c.flipV);
    EXPECT_EQ(style.borderWidth, c.borderWidth);
    // The extra output shows the actual colour in hex, where its four bytes can be told apart.
    EXPECT_EQ(style.borderColor, c.borderColor) << std::hex << style.borderColor;
  }
}

// An id has 1 to 32 characters, with ASCII letters, digits, hyphen and underscore accepted. The
// two bytes of a UTF-8 "ü" are refused, as are a space and a dot.
TEST(ValidBusId, AcceptsOnlyWellFormedAuxIds) {
  struct Case {
    // The row with a zero byte gives its length, 7. Built from the bare literal, the string would
    // end at the zero and become "bus", which has a valid form.
    std::string id;
    bool valid;
  } cases[] = {
      {"bus-1", true},
      {"Bus_2", true},
      {"-", true},
      {"Master", true},  // only the exact fixed names are reserved
      {std::string(32, 'a'), true},
      {"", false},
      {std::string(33, 'a'), false},
      {"master", false},
      {"monitor", false},
      {"my bus", false},
      {"bus.1", false},
      {"b\xC3\xBCs", false},
      {std::string("bus\0one", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioMixer::validBusId(c.id), c.valid) << c.id;
  }
}

// "master" is accepted here although validBusId refuses it, so the reader must let it through
// before asking for a well-formed id. "monitor" has no such exception and fails.
TEST(ReadAudioBus, ChoosesMasterOrAWellFormedBus) {
  const std::string busMessage = "audioBus must be \"master\" or a bus id";
  const std::string stringMessage =
      "audioBus must be a string of 1 to 32 characters";
  struct Case {
    // Parameters that are an array and not an object count as having no audioBus. An explicit null
    // is different: it is a value of the wrong type and fails.
    Json params;
    bool ok;
    std::string value;
    // Type and length come first, with the string message. Only a string of 1 to 32 characters
    // goes on to the check of its form, which has the bus message.
    std::string message;
  } cases[] = {
      {J(R"({})"), true, "master", ""},
      {J(R"([])"), true, "master", ""},
      {J(R"({"audioBus": "master"})"), true, "master", ""},
      {J(R"({"audioBus": "bus-1"})"), true, "bus-1", ""},
      {J(R"({"audioBus": "stream_mix"})"), true, "stream_mix", ""},
      {Json{{"audioBus", std::string(32, 'x')}}, true, std::string(32, 'x'),
       ""},
      {J(R"({"audioBus": "monitor"})"), false, "", busMessage},
      {J(R"({"audioBus": "my bus"})"), false, "", busMessage},
      {J(R"({"audioBus": "b\u00fcs"})"), false, "", busMessage},
      {Json{{"audioBus", std::string(33, 'x')}}, false, "", stringMessage},
      {J(R"({"audioBus": ""})"), false, "", stringMessage},
      {J(R"({"audioBus": null})"), false, "", stringMessage},
      {J(R"({"audioBus": 1})"), false, "", stringMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // Starts empty, so the "master" expected for a request without the key must have been written
    // by the reader.
    std::string bus;
    std::string error = kStaleError;
    ASSERT_EQ(readAudioBus(c.params, bus, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(bus, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

TEST(ReadVec3, ReadsThreeNumbersWithinBounds) {
  // JSON text has no way to write infinity or NaN, so the rows using these two build their values
  // directly. NaN needs care in a range check: "below min or above max" is false for it and would
  // let it through.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float fmax = std::numeric_limits<float>::max();
  // For a value that isn't an array or doesn't hold three elements. An element of the wrong type,
  // such as "2" or null, gets the range message instead.
  const std::string shape = "gain must be an array of 3 numbers";
  const std::string range = "gain must hold numbers from 0.000000 to 5.000000";
  struct Case {
    Json params;
    const char* key;
    // Both bounds are allowed values: 0 and 5 pass for gain, and -2 and 2 for lift, while 5.0001
    // and -0.1 fail. The error text shows the bounds with six decimals.
    double min, max;
    bool ok;
    std::array<float, 3> value;
    std::string message;
  } cases[] = {
      {J(R"({})"), "gain", 0, 5, true, {1, 2, 3}, ""},
      {J(R"({"gain": [0.5, 1, 5]})"), "gain", 0, 5, true, {0.5f, 1, 5}, ""},
      {J(R"({"gain": [0, 0.1, 4.25]})"), "gain", 0, 5, true, {0, 0.1f, 4.25f},
       ""},
      {J(R"({"lift": [-2, 0, 2]})"), "lift", -2, 2, true, {-2, 0, 2}, ""},
      {J(R"({"gain": [1, 2]})"), "gain", 0, 5, false, {}, shape},
      {J(R"({"gain": [1, 2, 3, 4]})"), "gain", 0, 5, false, {}, shape},
      {J(R"({"gain": []})"), "gain", 0, 5, false, {}, shape},
      {J(R"({"gain": null})"), "gain", 0, 5, false, {}, shape},
      {J(R"({"gain": "1,1,1"})"), "gain", 0, 5, false, {}, shape},
      {J(R"({"gain": {"r": 1, "g": 1, "b": 1}})"), "gain", 0, 5, false, {},
       shape},
      {J(R"({"gain": [1, "2", 3]})"), "gain", 0, 5, false, {}, range},
      {J(R"({"gain": [1, null, 3]})"), "gain", 0, 5, false, {}, range},
      {J(R"({"gain": [1, [2], 3]})"), "gain", 0, 5, false, {}, range},
      {J(R"({"gain": [1, 2, 5.0001]})"), "gain", 0, 5, false, {}, range},
      {J(R"({"gain": [-0.1, 1, 1]})"), "gain", 0, 5, false, {}, range},
      {J(R"({"gain": [1, 18446744073709551615, 1]})"), "gain", 0, 5, false, {},
       range},
      {Json{{"gain", {1.0, inf, 1.0}}}, "gain", 0, 5, false, {}, range},
      {Json{{"gain", {nan, 1.0, 1.0}}}, "gain", 0, 5, false, {}, range},
      {J(R"({"lift": [-2.5, 0, 0]})"), "lift", -2, 2, false, {},
       "lift must hold numbers from -2.000000 to 2.000000"},
      // Bounds wider than a float can hold: the value saturates instead of
      // overflowing the narrowing.
      {J(R"({"v": [1e300, -1e300, 0.5]})"), "v", -1e300, 1e300, true,
       {fmax, -fmax, 0.5f}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // What the caller holds before the read. A request without the key must leave these three
    // numbers as they are.
    std::array<float, 3> out = {1, 2, 3};
    std::string error = kStaleError;
    ASSERT_EQ(readVec3(c.params, c.key, c.min, c.max, out, error), c.ok);
    if (c.ok) {
      // Exact comparison works because the reader's narrowing from double gives the same float as
      // the literal in the table, such as 0.1f.
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }

  // Plain float arrays in a record read the same way.
  float whiteBalance[3] = {1, 1, 1};
  std::string error;
  EXPECT_TRUE(readVec3(J(R"({"whiteBalance": [0.9, 1, 1.1]})"), "whiteBalance",
                       0, 3, whiteBalance, error));
  // The two outer elements differ from the 1 they started with, so they prove that the array
  // itself was written. The middle one is 1 before and after and would show nothing.
  EXPECT_EQ(whiteBalance[0], 0.9f);
  EXPECT_EQ(whiteBalance[2], 1.1f);
}

// The limit of 0.95 holds for a single side and for the sum of two opposite sides, and reaching it
// is allowed: 0.45 + 0.5 passes, 0.5 + 0.46 fails. The two directions are summed apart, so left
// 0.95 together with bottom 0.95 passes.
TEST(ReadLayerCrop, ReadsFourSidesWithinNinetyFivePercent) {
  const std::string total =
      "crop can't remove more than 95% of the width or height";
  struct Case {
    Json params;
    bool ok;
    // With only right given, left stays 0.1: a right of 0.8 makes 0.9 and passes, and a right of
    // 0.9 makes 1.0 and fails.
    std::array<double, 4> value;  // left, right, top, bottom
    // A side's own range is tested before the sum, so left 2 with right 2 is reported as a bad
    // left. A null crop counts as absent, but a null side is an error.
    std::string message;
  } cases[] = {
      {J(R"({})"), true, {0.1, 0.2, 0.3, 0.4}, ""},
      {J(R"({"crop": null})"), true, {0.1, 0.2, 0.3, 0.4}, ""},
      {J(R"({"crop": {}})"), true, {0.1, 0.2, 0.3, 0.4}, ""},
      {J(R"({"crop": {"left": 0, "right": 0, "top": 0, "bottom": 0}})"), true,
       {0, 0, 0, 0}, ""},
      {J(R"({"crop": {"left": 0.95, "right": 0, "top": 0, "bottom": 0.95}})"),
       true, {0.95, 0, 0, 0.95}, ""},
      {J(R"({"crop": {"left": 0.45, "right": 0.5, "top": 0.475,
                      "bottom": 0.475}})"),
       true, {0.45, 0.5, 0.475, 0.475}, ""},
      {J(R"({"crop": {"left": 0.5, "right": 0.5}})"), false, {}, total},
      {J(R"({"crop": {"top": 0.5, "bottom": 0.46}})"), false, {}, total},
      // Absent sides keep the caller's values and count towards the sum.
      {J(R"({"crop": {"right": 0.8}})"), true, {0.1, 0.8, 0.3, 0.4}, ""},
      {J(R"({"crop": {"right": 0.9}})"), false, {}, total},
      {J(R"({"crop": {"left": 0.96}})"), false, {},
       "crop: left must be a number from 0.000000 to 0.950000"},
      {J(R"({"crop": {"right": -0.01}})"), false, {},
       "crop: right must be a number from 0.000000 to 0.950000"},
      {J(R"({"crop": {"top": "0.1"}})"), false, {},
       "crop: top must be a number from 0.000000 to 0.950000"},
      {J(R"({"crop": {"bottom": null}})"), false, {},
       "crop: bottom must be a number from 0.000000 to 0.950000"},
      {J(R"({"crop": {"left": 2, "right": 2}})"), false, {},
       "crop: left must be a number from 0.000000 to 0.950000"},
      {J(R"({"crop": "none"})"), false, {}, "crop: must be an object"},
      {J(R"({"crop": [0, 0, 0, 0]})"), false, {}, "crop: must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // Four different numbers, so two sides swapped in the reader would show up. Their sums, 0.3
    // and 0.7, are within the limit, so an empty crop object passes.
    std::array<double, 4> out = {0.1, 0.2, 0.3, 0.4};
    std::string error = kStaleError;
    // The sides go in as separate references in the order left, right, top, bottom, the same order
    // as in the table's arrays.
    ASSERT_EQ(readLayerCrop(c.params, out[0], out[1], out[2], out[3], error),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

}  // namespace
}  // namespace tolvan

/*
 * Runs tables of JSON parameters through the readers and checks the contract they share. A reader
 * returns true and leaves the error text alone when the value is good, and returns false with a
 * complete message naming the key and what it accepts when it isn't. A missing key, or params that
 * aren't an object at all, normally keeps the caller's default; a required string is refused
 * instead, and a nullable one is cleared. The loops give each row a fresh destination and a stale
 * error, so rows don't depend on their order.
 */
#include "engine/ParamReaders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvan {
namespace {

using params::readBool;
using params::readEnum;
using params::readFraction;
using params::readInt;
using params::readNullableString;
using params::readNumber;
using params::readString;

// Parsing from text keeps the spelling of a number, which decides its JSON type: 30 becomes an
// integer, 30.0 and 3e1 become floating point. Values that JSON text can't express, such as
// infinity, are built as Json directly in the tables.
Json J(const char* text) { return Json::parse(text); }

// Failures must replace the whole error text; successes must leave it alone.
constexpr const char* kStaleError = "stale error";

// `times` counts copies of the piece, not bytes: a three-byte piece repeated 42 times gives 126
// bytes.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The type is judged before the value: 30.0 and 3e1 equal 30 and are still refused. Bounds are
// inclusive, so 1 and 120 pass while 0 and 121 don't.
TEST(ReadInt, AcceptsOnlyIntegersWithinBounds) {
  // The full range of the destination type, where a bounds check done after narrowing could never
  // fail. 2147483648 is one past the top and would have become -2147483648, which is in range.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::string fps = "fps must be an integer from 1 to 120";
  // A range wholly below zero, to test the signs of both bounds: -100 passes, while -101 and -9
  // just miss.
  const std::string offset = "offset must be an integer from -100 to -10";
  const std::string wide =
      "n must be an integer from -2147483648 to 2147483647";
  // Rows without the key expect 25, the value the destination starts with. On a refusal the value
  // column is a filler: what the destination then holds isn't checked. Among the large numbers,
  // 4294967326 is 2^32 + 30 and -4294967266 is -2^32 + 30, so both would turn into an acceptable
  // 30 if cut to 32 bits.
  struct Case {
    Json params;
    const char* key;
    int32_t min, max;
    bool ok;
    int32_t value;  // expected destination on success
    std::string message;
  } cases[] = {
      {J(R"({"fps": 30})"), "fps", 1, 120, true, 30, ""},
      {J(R"({"fps": 1})"), "fps", 1, 120, true, 1, ""},
      {J(R"({"fps": 120})"), "fps", 1, 120, true, 120, ""},
      {J(R"({})"), "fps", 1, 120, true, 25, ""},
      {J(R"({"other": 30})"), "fps", 1, 120, true, 25, ""},
      {J(R"([30])"), "fps", 1, 120, true, 25, ""},
      {J(R"(null)"), "fps", 1, 120, true, 25, ""},
      {J(R"({"fps": 30.0})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 3e1})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 29.97})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": null})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": "30"})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": true})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": [30]})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": {}})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 0})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 121})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": -30})"), "fps", 1, 120, false, 0, fps},
      // Values that would wrap into range if narrowed carelessly.
      {J(R"({"fps": 4294967326})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 18446744073709551615})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": 18446744073709551646})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": -4294967266})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"fps": -9223372036854775808})"), "fps", 1, 120, false, 0, fps},
      {J(R"({"offset": -50})"), "offset", -100, -10, true, -50, ""},
      {J(R"({"offset": -100})"), "offset", -100, -10, true, -100, ""},
      {J(R"({"offset": -9})"), "offset", -100, -10, false, 0, offset},
      {J(R"({"offset": 50})"), "offset", -100, -10, false, 0, offset},
      {J(R"({"offset": -101})"), "offset", -100, -10, false, 0, offset},
      {J(R"({"offset": 18446744073709551615})"), "offset", -100, -10, false, 0,
       offset},
      {J(R"({"n": 2147483647})"), "n", kMin, kMax, true, kMax, ""},
      {J(R"({"n": -2147483648})"), "n", kMin, kMax, true, kMin, ""},
      {J(R"({"n": 2147483648})"), "n", kMin, kMax, false, 0, wide},
      {J(R"({"n": -2147483649})"), "n", kMin, kMax, false, 0, wide},
      {J(R"({"n": 1e300})"), "n", kMin, kMax, false, 0, wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // No row supplies 25 itself, so finding it afterwards means that the reader didn't write.
    int32_t out = 25;
    std::string error = kStaleError;
    // Fatal, so a wrong verdict ends the test at that row; the trace above tells which parameters
    // caused it.
    ASSERT_EQ(readInt(c.params, c.key, c.min, c.max, out, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

// Unlike readInt, this takes integer and floating-point spellings alike: 1 and 1.0 both give 1.0.
// What counts is the value, so 0.25e1 is refused as 2.5, above the limit of 2.
TEST(ReadNumber, AcceptsFiniteNumbersWithinBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN needs its own rows because comparisons with it are false: a test for "below min or above
  // max" would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Bounds appear with six decimals, the way std::to_string writes a double. The check itself
  // isn't rounded to that: 2.0000001 is refused although it would print as 2.000000.
  const std::string gain = "gain must be a number from 0.000000 to 2.000000";
  const std::string pan = "pan must be a number from -1.000000 to 1.000000";
  // At this size a double still holds whole numbers exactly, being below 2^53, so 1000000000000001
  // is truly one above the bound and not rounded onto it.
  const std::string big =
      "at must be a number from 0.000000 to 1000000000000000.000000";
  // Min and max are doubles so that rows can pass infinities. With those as bounds, an infinite
  // value is within range, and just a separate test for finiteness can refuse it.
  struct Case {
    Json params;
    const char* key;
    double min, max;
    bool ok;
    double value;
    std::string message;
  } cases[] = {
      {J(R"({"gain": 1})"), "gain", 0, 2, true, 1.0, ""},
      {J(R"({"gain": 1.0})"), "gain", 0, 2, true, 1.0, ""},
      {J(R"({"gain": 0})"), "gain", 0, 2, true, 0.0, ""},
      {J(R"({"gain": 2})"), "gain", 0, 2, true, 2.0, ""},
      {J(R"({"gain": 0.25e1})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": 1.5e0})"), "gain", 0, 2, true, 1.5, ""},
      {J(R"({})"), "gain", 0, 2, true, 0.75, ""},
      {J(R"("gain")"), "gain", 0, 2, true, 0.75, ""},
      {J(R"({"gain": 2.0000001})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": -0.0000001})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": null})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": "1"})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": false})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": [1]})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": 1e308})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": 18446744073709551615})"), "gain", 0, 2, false, 0, gain},
      {J(R"({"gain": -9223372036854775808})"), "gain", 0, 2, false, 0, gain},
      {Json{{"gain", inf}}, "gain", 0, 2, false, 0, gain},
      {Json{{"gain", nan}}, "gain", 0, 2, false, 0, gain},
      {J(R"({"pan": -1})"), "pan", -1, 1, true, -1.0, ""},
      {J(R"({"pan": -1.5})"), "pan", -1, 1, false, 0, pan},
      {J(R"({"at": 999999999999999})"), "at", 0, 1e15, true, 999999999999999.0,
       ""},
      {J(R"({"at": 1000000000000001})"), "at", 0, 1e15, false, 0, big},
      // Unbounded callers still never take a value that is not finite.
      {Json{{"x", inf}}, "x", -inf, inf, false, 0,
       "x must be a number from -inf to inf"},
      {Json{{"x", nan}}, "x", -inf, inf, false, 0,
       "x must be a number from -inf to inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // Within the bounds but given by no row, so it marks a destination left as it was.
    double out = 0.75;
    std::string error = kStaleError;
    ASSERT_EQ(readNumber(c.params, c.key, c.min, c.max, out, error), c.ok);
    if (c.ok) {
      // Exact equality is meant: the expected values are the same numbers as in the JSON, with no
      // arithmetic in between.
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

// The range is fixed, so the reader takes no bounds, and its message says "0 to 1" without the
// decimals of readNumber. Both ends are included; values a ten-millionth outside are refused, not
// clamped.
TEST(ReadFraction, AcceptsZeroToOne) {
  const std::string message = "opacity must be a number from 0 to 1";
  struct Case {
    Json params;
    bool ok;
    double value;
  } cases[] = {
      {J(R"({"opacity": 0})"), true, 0.0},
      {J(R"({"opacity": 1})"), true, 1.0},
      {J(R"({"opacity": 1.0})"), true, 1.0},
      {J(R"({"opacity": 0.5})"), true, 0.5},
      {J(R"({})"), true, 0.3},
      {J(R"({"opacity": 1.0000001})"), false, 0},
      {J(R"({"opacity": -0.0000001})"), false, 0},
      {J(R"({"opacity": 2})"), false, 0},
      {J(R"({"opacity": null})"), false, 0},
      {J(R"({"opacity": "0.5"})"), false, 0},
      {J(R"({"opacity": true})"), false, 0},
      {Json{{"opacity", std::numeric_limits<double>::quiet_NaN()}}, false, 0},
      {Json{{"opacity", std::numeric_limits<double>::infinity()}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // 0.3 has no exact binary form, yet comparing it exactly works, as an untouched default is the
    // same double as the literal in the row.
    double out = 0.3;
    std::string error = kStaleError;
    ASSERT_EQ(readFraction(c.params, "opacity", out, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, message);
    }
  }
}

// Nothing is converted: 0, 1 and the text "true" are refused, though many languages would take
// them as booleans.
TEST(ReadBool, AcceptsOnlyJsonBooleans) {
  const std::string message = "muted must be true or false";
  struct Case {
    Json params;
    bool ok;
    bool value;
  } cases[] = {
      {J(R"({"muted": true})"), true, true},
      {J(R"({"muted": false})"), true, false},
      {J(R"({})"), true, true},  // the caller's default stands
      {J(R"(42)"), true, true},
      {J(R"({"muted": null})"), false, false},
      {J(R"({"muted": 0})"), false, false},
      {J(R"({"muted": 1})"), false, false},
      {J(R"({"muted": "true"})"), false, false},
      {J(R"({"muted": [true]})"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // Starts as true so that the row with false proves a write, and the rows without the key prove
    // that the default isn't reset to false.
    bool out = true;
    std::string error = kStaleError;
    ASSERT_EQ(readBool(c.params, "muted", out, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, message);
    }
  }
}

// Matching is byte for byte: a capital letter or a trailing space is enough for a refusal. The
// message lists the choices in the order in which the caller gave them.
TEST(ReadEnum, AcceptsExactChoicesOnly) {
  const std::string message = "transition must be one of: cut, fade, merge";
  struct Case {
    Json params;
    bool ok;
    std::string value;
  } cases[] = {
      {J(R"({"transition": "fade"})"), true, "fade"},
      {J(R"({"transition": "merge"})"), true, "merge"},
      {J(R"({})"), true, "cut"},
      {J(R"({"transition": "Fade"})"), false, ""},
      {J(R"({"transition": "fade "})"), false, ""},
      {J(R"({"transition": ""})"), false, ""},
      {J(R"({"transition": null})"), false, ""},
      {J(R"({"transition": 1})"), false, ""},
      {J(R"({"transition": ["fade"]})"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // The default is one of the choices here, and it stands when the key is missing.
    std::string out = "cut";
    std::string error = kStaleError;
    ASSERT_EQ(readEnum(c.params, "transition", {"cut", "fade", "merge"}, out,
                       error),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, message);
    }
  }

  // A fixed list of constants reads the same way as an inline one.
  const std::vector<std::string_view> fits = {"contain", "stretch"};
  std::string fit = "contain";
  std::string error;
  // The variable already holds a valid choice, so the change to "stretch" shows that the reader
  // wrote it.
  EXPECT_TRUE(readEnum(J(R"({"fit": "stretch"})"), "fit", fits, fit, error));
  EXPECT_EQ(fit, "stretch");
  EXPECT_FALSE(readEnum(J(R"({"fit": "cover"})"), "fit", fits, fit, error));
  EXPECT_EQ(error, "fit must be one of: contain, stretch");
}

// Missing and unusable are separate failures: no key gives "is required", but only if the caller
// asks for the string, while a null, an empty or a wrongly typed value gives the length message
// either way. Surrounding spaces are neither trimmed nor refused.
TEST(ReadString, CountsBytesAndKeepsTextAsGiven) {
  const std::string bad = "inputId must be a string of 1 to 128 characters";
  const std::string required = "inputId is required";
  struct Case {
    Json params;
    // Decides nothing but the case of a missing key: with {} an optional string keeps "default", a
    // required one fails.
    bool isRequired;
    bool ok;
    std::string value;
    std::string message;
  } cases[] = {
      {J(R"({"inputId": "cam-1"})"), true, true, "cam-1", ""},
      {J(R"({"inputId": " cam 1 "})"), true, true, " cam 1 ", ""},
      {Json{{"inputId", repeated("a", 128)}}, true, true, repeated("a", 128),
       ""},
      {Json{{"inputId", repeated("\xE2\x82\xAC", 42)}}, true, true,
       repeated("\xE2\x82\xAC", 42), ""},
      {J(R"({})"), false, true, "default", ""},
      {J(R"({})"), true, false, "", required},
      {J(R"([])"), true, false, "", required},
      {J(R"({"inputId": null})"), true, false, "", bad},
      {J(R"({"inputId": null})"), false, false, "", bad},
      {J(R"({"inputId": ""})"), false, false, "", bad},
      {Json{{"inputId", repeated("a", 129)}}, true, false, "", bad},
      // 43 characters, 129 bytes: the limit is in bytes.
      {Json{{"inputId", repeated("\xE2\x82\xAC", 43)}}, true, false, "", bad},
      {J(R"({"inputId": 7})"), true, false, "", bad},
      {J(R"({"inputId": ["cam"]})"), true, false, "", bad},
  };
  for (const auto& c : cases) {
    // Some rows have the same params and differ just in the flag, so the trace names it as well.
    SCOPED_TRACE(dumpJson(c.params) + (c.isRequired ? " required" : ""));
    std::string out = "default";
    std::string error = kStaleError;
    ASSERT_EQ(readString(c.params, "inputId", 128, c.isRequired, out, error),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
      EXPECT_EQ(error, kStaleError);
    } else {
      EXPECT_EQ(error, c.message);
    }
  }
}

// Differs from readString in that null is a success and means the same as no key. An empty string
// is still refused, so it can't be used to clear the value.
TEST(ReadNullableString, TreatsNullAsAbsent) {
  const std::string bad = "inputId must be a string of 1 to 128 characters";
  struct Case {
    Json params;
    bool ok;
    // Holds no value both for rows that clear the destination and for refusals, where it isn't
    // compared.
    std::optional<std::string> value;
    std::string message;
  } cases[] = {
      {J(R"({"inputId": null})"), true, std::nullopt, ""},
      {J(R"({})"), true, std::nullopt, ""},
      {J(R"("inputId")"), true, std::nullopt, ""},
      {J(R"({"inputId": "cam-2"})"), true, "cam-2", ""},
      {J(R"({"inputId": ""})"), false, std::nullopt, bad},
      {Json{{"inputId", repeated("b", 129)}}, false, std::nullopt, bad},
      {J(R"({"inputId": 3})"), false, std::nullopt, bad},
      {J(R"({"inputId": false})"), false, std::nullopt, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.params));
    // Start from a held value: absent and null must clear it.
    std::optional<std::string> out = "previous";
    std::string error = kStaleError;
    // There is no flag for a required key, because absence is itself a valid answer here.
    ASSERT_EQ(readNullableString(c.params, "inputId", 128, out, error), c.ok);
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

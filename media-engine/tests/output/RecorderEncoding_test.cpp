// How the recorder frames a picture and sets its encoders, on real encoders
// of this machine and on stand-ins for the ones it lacks. GLib warnings and
// criticals are fatal here, so a property set with the wrong type or name
// fails the test.
#include <gtest/gtest.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "output/RecorderEncoding.h"
#include "support/StandInEncoders.h"

namespace tolvan::recorder_detail {

// GoogleTest finds this through the namespace of its argument, which is why it stands outside the
// unnamed namespace below. Without it a failed comparison would print FrameBoxes as raw bytes. The
// numbers come in the order in which the expected values below are written: crop left, right, top,
// bottom, then the same for the padding.
void PrintTo(const FrameBoxes& b, std::ostream* os) {
  *os << "crop " << b.cropLeft << "/" << b.cropRight << "/" << b.cropTop << "/" << b.cropBottom
      << " pad " << b.padLeft << "/" << b.padRight << "/" << b.padTop << "/" << b.padBottom;
}

namespace {

using test::StandInEncoder;
using test::StandInProperty;
using Type = test::StandInPropertyType;

constexpr double kMaxUint = std::numeric_limits<guint>::max();
constexpr double kMaxInt = std::numeric_limits<gint>::max();

// Registers encoders that need no hardware. A property row gives the name, type, minimum, maximum
// and default, and for an enumeration its nicks. The tests lean on these numbers: a setting meant
// to be left alone is expected to read back as its default, such as bframes 2 on nvstandinh264enc,
// so changing a row can change expected values further down.
void registerStandIns() {
  const std::string h264 = "video/x-h264";
  const std::string raw = "video/x-raw";
  test::registerStandInPlugin(
      "tolvanrecorderstandins",
      {
          {"nvstandinh264enc", "Codec/Encoder/Video/Hardware", {h264}, {raw}, 0,
           test::StandInBehaviour::ENCODE,
           {{"bitrate", Type::UINT, 0, 2048000, 2000},
            {"max-bitrate", Type::UINT, 0, 2048000, 0},
            {"vbv-buffer-size", Type::UINT, 0, kMaxUint, 0},
            {"rc-mode", Type::ENUM, 0, 0, 0, {"default", "cbr", "vbr", "cqp"}},
            {"rate-control", Type::ENUM, 0, 0, 0, {"default", "cbr", "vbr"}},
            {"gop-size", Type::INT, -1, kMaxInt, 75},
            {"bframes", Type::UINT, 0, 4, 2},
            {"zerolatency", Type::BOOLEAN}}},
          {"mfstandinh264enc", "Codec/Encoder/Video/Hardware", {h264}, {raw}, 0,
           test::StandInBehaviour::ENCODE,
           {{"bitrate", Type::UINT, 1, kMaxUint, 2048},
            {"max-bitrate", Type::UINT, 0, kMaxUint, 0},
            {"rc-mode", Type::ENUM, 0, 0, 0, {"cbr", "pcvbr", "uvbr", "quality"}},
            {"gop-size", Type::UINT, 0, kMaxUint, 0}}},
          // Key frames by count and by duration, like VideoToolbox's encoders.
          {"vtstandinh264enc", "Codec/Encoder/Video/Hardware", {h264}, {raw}, 0,
           test::StandInBehaviour::ENCODE,
           {{"bitrate", Type::UINT, 0, kMaxUint, 0},
            {"max-keyframe-interval", Type::INT, 0, kMaxInt, 0},
            {"max-keyframe-interval-duration", Type::UINT64, 0, 1e15, 0},
            {"allow-frame-reordering", Type::BOOLEAN, 0, 0, 1},
            {"realtime", Type::BOOLEAN},
            {"rate-control", Type::ENUM, 0, 0, 0, {"abr", "cbr"}}}},
          {"mfaacenc", "Codec/Encoder/Audio", {"audio/mpeg, mpegversion=4"}, {"audio/x-raw"}, 0,
           test::StandInBehaviour::ENCODE,
           {{"bitrate", Type::UINT, 0, kMaxUint, 0}}},
          {"standin_numbers", "Codec/Encoder/Video", {h264}, {raw}, 0,
           test::StandInBehaviour::ENCODE,
           {{"u", Type::UINT, 0, 4000000, 7},
            {"i", Type::INT, -100, 100, 7},
            {"u64", Type::UINT64, 0, 1e12, 7},
            {"i64", Type::INT64, -1e12, 1e12, 7},
            {"f", Type::FLOAT, -10, 10, 7},
            {"d", Type::DOUBLE, -10, 10, 7},
            {"b", Type::BOOLEAN},
            {"e", Type::ENUM, 0, 0, 0, {"zero", "one", "two"}}}},
      });
}

class RecorderEncoding : public ::testing::Test {
 protected:
  // Runs once for each suite, and VideoEncoderSettings inherits it, so one process can come
  // through here twice.
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL |
                                                       G_LOG_LEVEL_WARNING));
    registerStandIns();
  }
};

struct Element {
  GstElement* element;
  explicit Element(const std::string& factory)
      : element(gst_element_factory_make(factory.c_str(), nullptr)) {
    // A new element comes with a floating reference. Sinking it makes the reference this object's
    // own, which the destructor gives back.
    if (element) gst_object_ref_sink(element);
  }
  ~Element() {
    if (element) gst_object_unref(element);
  }
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
};

// A property as text: enumerations by nick, flags by their nicks joined with
// "+" ("" for none), everything else as GStreamer serialises it.
std::string propertyText(GstElement* element, const char* property) {
  // Looked up first because reading an unknown property makes GLib warn, and a warning aborts
  // here. The placeholder text turns a missing property into an ordinary mismatch.
  GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!pspec) return "<missing>";
  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  std::string text;
  if (G_VALUE_HOLDS_ENUM(&value)) {
    auto* klass = static_cast<GEnumClass*>(g_type_class_ref(pspec->value_type));
    const GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(&value));
    text = v ? v->value_nick : "<unnamed>";
    g_type_class_unref(klass);
  } else if (G_VALUE_HOLDS_FLAGS(&value)) {
    auto* klass = static_cast<GFlagsClass*>(g_type_class_ref(pspec->value_type));
    // Nicks come in the order of the class, not the order in which flags were set. A value of 0
    // matches no entry and gives the empty text, as expected for x264enc's "tune" on a recording.
    for (guint i = 0; i < klass->n_values; ++i) {
      if (g_value_get_flags(&value) & klass->values[i].value) {
        text += (text.empty() ? "" : "+") + std::string(klass->values[i].value_nick);
      }
    }
    g_type_class_unref(klass);
  } else {
    gchar* serialised = gst_value_serialize(&value);
    text = serialised ? serialised : "<unserialisable>";
    g_free(serialised);
  }
  g_value_unset(&value);
  return text;
}

using Texts = std::map<std::string, std::string>;

TEST_F(RecorderEncoding, FrameBoxesOfKnownCases) {
  struct Case {
    const char* name;
    int srcW, srcH, outW, outH;
    const char* fit;
    // cropOffset moves the padding too: a 1080 square in a frame 1920 wide leaves 840 columns, all
    // on the right at -1.
    double zoom, cropOffset, positionY;
    FrameBoxes expected;
  };
  // Fitting 1920x1080 into 1080x1080 scales by 1080 / 1920 = 0.5625, so the picture is 607.5 high
  // and each bar (1080 - 607.5) / 2 = 236.25, rounded to the even 236. Cropping scales by 1 and
  // cuts 1920 - 1080 = 840 columns, 420 a side, or all on one side at offset -1 or 1. Zoom 1.5
  // keeps 1280x720: 320 columns go on each side, and at position -1 all 360 rows go at the bottom.
  const Case cases[] = {
      {"fit a wide picture into a square", 1920, 1080, 1080, 1080, "fit", 1, 0, 0,
       {0, 0, 0, 0, 0, 0, 236, 236}},
      {"crop a wide picture into a square", 1920, 1080, 1080, 1080, "crop", 1, 0, 0,
       {420, 420, 0, 0, 0, 0, 0, 0}},
      {"crop keeping the left part", 1920, 1080, 1080, 1080, "crop", 1, -1, 0,
       {0, 840, 0, 0, 0, 0, 0, 0}},
      {"crop keeping the right part", 1920, 1080, 1080, 1080, "crop", 1, 1, 0,
       {840, 0, 0, 0, 0, 0, 0, 0}},
      {"zoom 2", 1920, 1080, 1920, 1080, "fit", 2, 0, 0, {480, 480, 270, 270, 0, 0, 0, 0}},
      {"zoom 1.5 at the top", 1920, 1080, 1920, 1080, "fit", 1.5, 0, -1,
       {320, 320, 0, 360, 0, 0, 0, 0}},
      {"zoom beyond 3 counts as 3", 1920, 1080, 1920, 1080, "fit", 5, 0, 0,
       {640, 640, 360, 360, 0, 0, 0, 0}},
      {"same size and shape", 1920, 1080, 1920, 1080, "fit", 1, 0, 0, {}},
      {"same shape, scaled down", 1920, 1080, 1280, 720, "crop", 1, 0.5, -0.5, {}},
      {"fit a square into a wide picture, at the left", 1080, 1080, 1920, 1080, "fit", 1, -1, 0,
       {0, 0, 0, 0, 0, 840, 0, 0}},
      {"no source size", 0, 0, 1920, 1080, "fit", 1, 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameBoxes(c.srcW, c.srcH, c.outW, c.outH, c.fit, c.zoom, c.cropOffset, c.positionY),
              c.expected)
        << c.name;
  }
}

// One axis of a result: what is cut and what is padded.
struct Axis {
  int cropStart, cropEnd, padStart, padEnd;
};

// The inputs of one sweep case, written only into failure messages.
struct Where {
  int srcW, srcH, outW, outH;
  const char* fit;
  double zoom, offsetX, offsetY;
};

std::ostream& operator<<(std::ostream& os, const Where& w) {
  return os << w.srcW << "x" << w.srcH << " into " << w.outW << "x" << w.outH << " " << w.fit
            << " zoom " << w.zoom << " offsets " << w.offsetX << "," << w.offsetY;
}

// Checks one axis of a result. The four amounts must be even and not negative, and at least 2
// pixels of the source and 2 of the picture area must remain. An ASSERT leaves this function only,
// so the caller has to look for a fatal failure itself.
void checkAxis(const char* axis, int src, int out, const Axis& a, double scale, bool inRange,
               const Where& where) {
  for (int v : {a.cropStart, a.cropEnd, a.padStart, a.padEnd}) {
    ASSERT_GE(v, 0) << axis << " " << where;
    ASSERT_EQ(v % 2, 0) << axis << " " << where;
  }
  const int kept = src - a.cropStart - a.cropEnd;
  const int shown = out - a.padStart - a.padEnd;
  ASSERT_GE(kept, 2) << axis << " source pixels kept, " << where;
  ASSERT_GE(shown, 2) << axis << " output pixels of picture, " << where;
  // For example, 1080 rows fitted at 0.5625 give 607.5 against 608 shown, within the tolerance of
  // 2 * 1.5625 + 2 = 5.125. The tolerance grows with the scale because a source pixel lost to
  // rounding is that much larger in the output.
  if (inRange) {
    // The kept part, scaled, fills the picture area up to the rounding of
    // each edge to even pixels.
    ASSERT_NEAR(kept * scale, shown, 2 * (scale + 1) + 2) << axis << " " << where;
  }
}

TEST_F(RecorderEncoding, FrameBoxesSweepStaysEvenAndKeepsPicture) {
  // All sizes are even. 2 and 4 press against the 2-pixel minimum, and 1282 has an odd half, so
  // centring has to round.
  const int sizes[] = {2, 4, 64, 720, 1080, 1282, 1920, 3840};
  const double zooms[] = {0.5, 1, 1.37, 2, 3, 4};
  // -3 and 2.5 lie beyond the ends at -1 and 1. They must still give valid boxes, but the
  // proportions aren't checked for them.
  const double offsets[] = {-3, -1, -0.41, 0, 0.73, 1, 2.5};
  int checked = 0;
  for (int srcW : sizes) {
    for (int srcH : sizes) {
      for (int outW : sizes) {
        for (int outH : sizes) {
          for (const char* fit : {"fit", "crop"}) {
            const double sx = static_cast<double>(outW) / srcW;
            const double sy = static_cast<double>(outH) / srcH;
            // Cropping fills the output, so the larger ratio counts; fitting shows the whole
            // picture, so the smaller one does. For 1920x1080 into 1080x1080 that is 1 against
            // 0.5625.
            const double base = std::string(fit) == "crop" ? std::max(sx, sy) : std::min(sx, sy);
            const bool realistic = std::min({srcW, srcH, outW, outH}) >= 64;
            for (double zoom : zooms) {
              const double scale = std::clamp(zoom, 1.0, 3.0) * base;
              for (double offsetX : offsets) {
                for (double offsetY : offsets) {
                  const Where where{srcW, srcH, outW, outH, fit, zoom, offsetX, offsetY};
                  const FrameBoxes b =
                      frameBoxes(srcW, srcH, outW, outH, fit, zoom, offsetX, offsetY);
                  checkAxis("horizontal", srcW, outW,
                            {b.cropLeft, b.cropRight, b.padLeft, b.padRight}, scale,
                            realistic && std::abs(offsetX) <= 1, where);
                  checkAxis("vertical", srcH, outH,
                            {b.cropTop, b.cropBottom, b.padTop, b.padBottom}, scale,
                            realistic && std::abs(offsetY) <= 1, where);
                  // Stops at the first bad case. Without this the sweep would go on and could
                  // print a failure for each of its 2,408,448 cases.
                  if (::testing::Test::HasFatalFailure()) return;
                  ++checked;
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 8 * 8 * 8 * 8 * 2 * 6 * 7 * 7);
}

TEST_F(RecorderEncoding, FrameBoxesSurviveValuesNoRequestCarries) {
  // Source and output have the same size in the first two checks, so once the bad zoom counts as
  // none there is nothing to cut and the offsets don't matter. An infinite zoom is dropped, unlike
  // the finite 5 above, which counts as 3.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(frameBoxes(1920, 1080, 1920, 1080, "fit", nan, nan, nan), FrameBoxes{});
  EXPECT_EQ(frameBoxes(1920, 1080, 1920, 1080, "fit", inf, -inf, inf), FrameBoxes{});
  EXPECT_EQ(frameBoxes(1920, 1080, 1920, 0, "fit", 1, 0, 0), FrameBoxes{});
  EXPECT_EQ(frameBoxes(-2, 1080, 1920, 1080, "crop", 1, 0, 0), FrameBoxes{});
}

struct VideoCase {
  const char* element;
  bool isStream;
  double fps;
  Texts preset;  // set before, to see what is changed and what is left alone
  Texts expected;
};

void PrintTo(const VideoCase& c, std::ostream* os) {
  *os << c.element << (c.isStream ? " stream" : " recording") << " at " << c.fps;
}

class VideoEncoderSettings : public RecorderEncoding,
                             public ::testing::WithParamInterface<VideoCase> {};

TEST_P(VideoEncoderSettings, ReadBack) {
  const VideoCase& c = GetParam();
  Element encoder(c.element);
  ASSERT_NE(encoder.element, nullptr) << c.element << " isn't installed";
  for (const auto& [property, text] : c.preset) {
    // This function takes nicks and flags as text but returns no result, so the value is read back
    // to make sure that the preset took.
    gst_util_set_object_arg(G_OBJECT(encoder.element), property.c_str(), text.c_str());
    ASSERT_EQ(propertyText(encoder.element, property.c_str()), text) << "preset " << property;
  }
  // Each case asks for 12000 kbps. The expected text differs because encoders count differently:
  // 12000 for x264enc, but 12000000 for openh264enc, which takes bits per second.
  configureVideoEncoder(encoder.element, c.element, 12000, c.fps, c.isStream);
  for (const auto& [property, text] : c.expected) {
    EXPECT_EQ(propertyText(encoder.element, property.c_str()), text) << property;
  }
}

// The key frame interval is two seconds of frames: 25 fps gives 50, 30000/1001 gives 59.94 and so
// 60, and 0.2 gives 0.4, raised to 1. Where a recording's peak is set it is 1.5 times the bitrate,
// 18000 for 12000, and the nvstandinh264enc buffer is twice the bitrate, 24000. A stream overrides
// x264enc's preset bframes 3 and pass qual with 0 and cbr, while a recording keeps both.
INSTANTIATE_TEST_SUITE_P(
    Encoders, VideoEncoderSettings,
    ::testing::Values(
        VideoCase{"x264enc", true, 30, {{"bframes", "3"}, {"pass", "qual"}},
                  {{"key-int-max", "60"}, {"speed-preset", "veryfast"}, {"tune", "zerolatency"},
                   {"pass", "cbr"}, {"vbv-buf-capacity", "1000"}, {"bframes", "0"},
                   {"bitrate", "12000"}}},
        VideoCase{"x264enc", false, 25, {{"bframes", "3"}, {"pass", "qual"}},
                  {{"key-int-max", "50"}, {"speed-preset", "veryfast"}, {"tune", ""},
                   {"pass", "qual"}, {"vbv-buf-capacity", "600"}, {"bframes", "3"},
                   {"bitrate", "12000"}}},
        VideoCase{"x265enc", true, 25, {},
                  {{"key-int-max", "50"}, {"speed-preset", "veryfast"}, {"bitrate", "12000"}}},
        VideoCase{"x265enc", false, 30, {},
                  {{"key-int-max", "60"}, {"speed-preset", "veryfast"}, {"bitrate", "12000"}}},
        VideoCase{"openh264enc", false, 30, {},
                  {{"bitrate", "12000000"}, {"gop-size", "60"}, {"max-bitrate", "18000000"},
                   {"rate-control", "quality"}}},
        VideoCase{"openh264enc", true, 25, {},
                  {{"bitrate", "12000000"}, {"gop-size", "50"}, {"max-bitrate", "0"},
                   {"rate-control", "quality"}}},
        VideoCase{"nvstandinh264enc", false, 30, {},
                  {{"bitrate", "12000"}, {"gop-size", "60"}, {"rc-mode", "vbr"},
                   {"max-bitrate", "18000"}, {"vbv-buffer-size", "24000"},
                   {"rate-control", "default"}, {"bframes", "2"}, {"zerolatency", "false"}}},
        VideoCase{"nvstandinh264enc", true, 25, {},
                  {{"gop-size", "50"}, {"rc-mode", "cbr"}, {"rate-control", "cbr"},
                   {"max-bitrate", "0"}, {"vbv-buffer-size", "0"}, {"bframes", "0"},
                   {"zerolatency", "true"}}},
        VideoCase{"mfstandinh264enc", false, 30, {},
                  {{"bitrate", "12000"}, {"gop-size", "60"}, {"rc-mode", "pcvbr"},
                   {"max-bitrate", "18000"}}},
        VideoCase{"vtstandinh264enc", true, 30000.0 / 1001, {},
                  {{"max-keyframe-interval", "60"},
                   {"max-keyframe-interval-duration", "2000000000"},
                   {"allow-frame-reordering", "false"}, {"realtime", "true"},
                   {"rate-control", "cbr"}}},
        // Fewer than one frame in 2 s still asks for key frames.
        VideoCase{"vtstandinh264enc", false, 0.2, {},
                  {{"max-keyframe-interval", "1"}, {"allow-frame-reordering", "true"},
                   {"realtime", "false"}, {"rate-control", "abr"}}}),
    [](const ::testing::TestParamInfo<VideoCase>& info) {
      // GoogleTest takes only letters, digits and underscores in these names and wants them
      // unique. The index keeps two cases with the same element and use apart.
      return std::string(info.param.element) + (info.param.isStream ? "_stream" : "_recording") +
             std::to_string(info.index);
    });

TEST_F(RecorderEncoding, AudioBitrates) {
  struct Case {
    const char* element;
    int kbps;
    const char* expected;
  };
  // The request is in kbps and the property in bits per second. voaacenc is capped at 320, and
  // mfaacenc goes down to the nearest of 96, 128, 160 and 192, so 170 becomes 160, 150 becomes 128
  // and 320 becomes 192.
  const Case cases[] = {
      {"avenc_aac", 320, "320000"}, {"voaacenc", 512, "320000"}, {"voaacenc", 96, "96000"},
      {"mfaacenc", 320, "192000"},  {"mfaacenc", 192, "192000"}, {"mfaacenc", 170, "160000"},
      {"mfaacenc", 150, "128000"},  {"mfaacenc", 128, "128000"}, {"mfaacenc", 100, "96000"},
  };
  for (const auto& c : cases) {
    Element encoder(c.element);
    ASSERT_NE(encoder.element, nullptr) << c.element << " isn't installed";
    configureAudioEncoder(encoder.element, c.element, c.kbps);
    EXPECT_EQ(propertyText(encoder.element, "bitrate"), c.expected) << c.element << " " << c.kbps;
  }
}

TEST_F(RecorderEncoding, SetNumberClampsAndConverts) {
  struct Case {
    const char* element;
    const char* property;
    double value;
    const char* expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are held to the property's range and cut towards zero, so 2.9 gives 2 and -2.9 gives
  // -2. NaN leaves the default 7, and boolean and enumeration properties aren't touched. At the
  // 64-bit ends the limit itself has to be written: 2^64 - 1 has no exact double and rounds up to
  // 2^64, and converting that to a 64-bit integer is undefined.
  const Case cases[] = {
      {"standin_numbers", "u", 5000000, "4000000"},
      {"standin_numbers", "u", -5, "0"},
      {"standin_numbers", "u", 2.9, "2"},
      {"standin_numbers", "u", nan, "7"},
      {"standin_numbers", "i", 2.9, "2"},
      {"standin_numbers", "i", -2.9, "-2"},
      {"standin_numbers", "i", -500, "-100"},
      {"standin_numbers", "i", 500, "100"},
      {"standin_numbers", "u64", 1e13, "1000000000000"},
      {"standin_numbers", "u64", -1, "0"},
      {"standin_numbers", "u64", 123456789012.7, "123456789012"},
      {"standin_numbers", "i64", -2e12, "-1000000000000"},
      {"standin_numbers", "i64", -5.5, "-5"},
      {"standin_numbers", "f", 2.5, "2.5"},
      {"standin_numbers", "f", 11, "10"},
      {"standin_numbers", "f", -11, "-10"},
      {"standin_numbers", "d", 3.75, "3.75"},
      {"standin_numbers", "d", -20, "-10"},
      {"standin_numbers", "b", 1, "false"},
      {"standin_numbers", "e", 2, "zero"},
      // The ends of full 64-bit ranges.
      {"queue", "max-size-time", 1e30, "18446744073709551615"},
      {"fakesink", "ts-offset", -1e30, "-9223372036854775808"},
      {"fakesink", "ts-offset", 1e30, "9223372036854775807"},
  };
  for (const auto& c : cases) {
    Element element(c.element);
    ASSERT_NE(element.element, nullptr) << c.element;
    setNumber(element.element, c.property, c.value);
    EXPECT_EQ(propertyText(element.element, c.property), c.expected)
        << c.element << " " << c.property << " = " << c.value;
  }
  // A property the element lacks is skipped; a GLib warning would abort.
  Element element("standin_numbers");
  setNumber(element.element, "no-such-property", 5);
  // A read-only one too.
  Element queue("queue");
  // Writing a read-only property would make GLib warn as well, so getting past this call is the
  // real check; a queue that was just made holds 0 buffers anyway.
  setNumber(queue.element, "current-level-buffers", 5);
  EXPECT_EQ(propertyText(queue.element, "current-level-buffers"), "0");
}

}  // namespace
}  // namespace tolvan::recorder_detail

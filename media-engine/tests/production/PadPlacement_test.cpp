// A compositor pad placed frame by frame: frames of the sizes that fit the
// box go to the box, frames still on their way from the layout before go
// where that layout had them, frames of no layout are not drawn, and the
// pad's position and size never change apart. An appsrc of solid AYUV
// frames into a 320x180 compositor, every picture read back:
//
//   appsrc ! compositor emit-signals=true background=black ! video/x-raw,format=AYUV,width=320,height=180 ! appsink
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "production/PadPlacement.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

using Size = PadPlacement::Size;
using Pixel = std::array<uint8_t, 4>;  // A, Y, U, V

constexpr Pixel kRed{255, 81, 90, 240};
constexpr Pixel kGreen{255, 145, 54, 34};
constexpr Pixel kBlue{255, 41, 240, 110};

enum class Seen { kRed, kGreen, kBlue, kBlack, kOther };

Seen seenOf(const Pixel& p) {
  auto near = [&](const Pixel& q) {
    for (size_t i = 1; i < 4; ++i) {
      if (std::abs(p[i] - q[i]) > 12) return false;
    }
    return true;
  };
  if (near(kRed)) return Seen::kRed;
  if (near(kGreen)) return Seen::kGreen;
  if (near(kBlue)) return Seen::kBlue;
  if (near({255, 16, 128, 128})) return Seen::kBlack;
  return Seen::kOther;
}

const char* nameOf(Seen seen) {
  switch (seen) {
    case Seen::kRed: return "red";
    case Seen::kGreen: return "green";
    case Seen::kBlue: return "blue";
    case Seen::kBlack: return "black";
    default: return "other";
  }
}

// A frame whose left half is `left` and right half `right`.
GstSample* frame(int width, int height, const Pixel& left, const Pixel& right) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(width) * height * 4, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Pixel& p = x < width / 2 ? left : right;
      std::copy(p.begin(), p.end(), map.data + (static_cast<size_t>(y) * width + x) * 4);
    }
  }
  gst_buffer_unmap(buffer, &map);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "AYUV", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                      GST_TYPE_FRACTION, 30, 1, nullptr);
  GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  return sample;
}

// A live compositor draws a picture every 1/30 s from the frame each pad
// has: a frame pushed stays the pad's frame until the next one.
class PadPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline = gst_parse_launch(
        "appsrc name=src format=time is-live=true do-timestamp=true "
        "! compositor name=mix background=black "
        "! video/x-raw,format=AYUV,width=320,height=180,framerate=30/1 "
        "! appsink name=out sync=false max-buffers=1 drop=true",
        nullptr);
    ASSERT_NE(pipeline, nullptr);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
    pad = gst_element_get_static_pad(mix, "sink_0");
    ASSERT_TRUE(PadPlacement::watch(mix));
    gst_object_unref(mix);
    ASSERT_NE(pad, nullptr);
    placement->onFitting = [this] { ++fittings; };
    PadPlacement::attach(pad, placement, false);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  void TearDown() override {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(src);
    gst_object_unref(out);
    gst_object_unref(pipeline);
  }

  void push(GstSample* sample) {
    EXPECT_EQ(gst_app_src_push_sample(GST_APP_SRC(src), sample), GST_FLOW_OK);
    gst_sample_unref(sample);
  }
  // The colours at (x, y) of the next picture, as "red black ...".
  std::string drawn(std::initializer_list<std::pair<int, int>> spots) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND);
    if (!sample) return "no picture";
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    std::string text;
    for (const auto& [x, y] : spots) {
      Pixel p;
      std::copy_n(map.data + (static_cast<size_t>(y) * 320 + x) * 4, 4, p.begin());
      text += std::string(text.empty() ? "" : " ") + nameOf(seenOf(p));
    }
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return text;
  }
  // Reads pictures until one shows `wanted` (true), each before it showing
  // one of `meanwhile`; false, with what it saw, on another or after 10 s.
  ::testing::AssertionResult shows(const std::string& wanted,
                                   const std::vector<std::string>& meanwhile = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      const std::string now = drawn({{80, 45}, {240, 135}});
      if (now == wanted) return ::testing::AssertionSuccess();
      seen += "[" + now + "] ";
      if (std::find(meanwhile.begin(), meanwhile.end(), now) == meanwhile.end()) break;
    }
    return ::testing::AssertionFailure() << "wanted [" << wanted << "], saw " << seen;
  }
  // Waits (bounded) until a frame of `fitting` was chosen to be drawn.
  bool pumpUntilChosen(const std::vector<Size>& fitting) {
    for (int i = 0; i < 300 && !placement->drewFitting(fitting); ++i) drawn({{0, 0}});
    return placement->drewFitting(fitting);
  }
  // The next `count` pictures all show `state`.
  ::testing::AssertionResult keeps(const std::string& state, int count = 5) {
    for (int i = 0; i < count; ++i) {
      const std::string now = drawn({{80, 45}, {240, 135}});
      if (now != state) {
        return ::testing::AssertionFailure() << "picture " << i << " showed [" << now << "]";
      }
    }
    return ::testing::AssertionSuccess();
  }

  GstElement* pipeline = nullptr;
  GstElement* src = nullptr;
  GstElement* out = nullptr;
  GstPad* pad = nullptr;
  std::shared_ptr<PadPlacement> placement = std::make_shared<PadPlacement>();
  std::atomic<int> fittings{0};
};

constexpr PadBox kTopLeft{{0, 0, 160, 90}, 1.0};
constexpr PadBox kBottomRight{{160, 90, 160, 90}, 1.0};

TEST_F(PadPlacementTest, EachFrameGoesWhereTheLayoutItWasMadeForHadIt) {
  const std::vector<Size> small{{160, 90}};
  const std::vector<Size> large{{320, 180}, {640, 360}};
  placement->place(pad, kTopLeft, small);
  push(frame(160, 90, kRed, kRed));
  ASSERT_TRUE(shows("red black", {"black black"}));
  EXPECT_TRUE(placement->drewFitting(small));
  EXPECT_EQ(fittings.load(), 1);

  // The box moves on and waits for larger frames: the small frame the pad
  // has stays where its layout had it, neither stretched into the new box
  // nor hidden.
  placement->place(pad, kBottomRight, large);
  EXPECT_TRUE(keeps("red black"));
  EXPECT_FALSE(placement->drewFitting(large));
  EXPECT_EQ(fittings.load(), 1);

  push(frame(320, 180, kGreen, kGreen));
  EXPECT_TRUE(shows("black green", {"red black"})) << "the first that fits moves the box";
  EXPECT_TRUE(placement->drewFitting(large));
  EXPECT_EQ(fittings.load(), 2);
  push(frame(640, 360, kGreen, kGreen));
  EXPECT_TRUE(keeps("black green")) << "any of the fitting sizes";
  push(frame(160, 90, kRed, kRed));
  EXPECT_TRUE(shows("red black", {"black green"})) << "still known: its layout's place";

  // Fitting no layout, a frame isn't shown; fitting any, it goes to the box.
  push(frame(64, 64, kBlue, kBlue));
  EXPECT_TRUE(shows("black black", {"red black"}));
  placement->place(pad, kBottomRight, {});
  EXPECT_TRUE(placement->drewFitting({})) << "the last frame chosen fits any";
  EXPECT_TRUE(shows("black blue", {"black black"}));
}

TEST_F(PadPlacementTest, TheAlphaAsPlacedGoesWithEveryLayout) {
  const std::vector<Size> small{{160, 90}};
  placement->place(pad, {kTopLeft.rect, 0.0}, small);
  push(frame(160, 90, kRed, kRed));
  ASSERT_TRUE(pumpUntilChosen(small));
  EXPECT_TRUE(keeps("black black")) << "hidden";
  placement->place(pad, kBottomRight, std::vector<Size>{{320, 180}});
  EXPECT_TRUE(shows("red black", {"black black"})) << "shown now, where it was made for";
}

// Moved back and forth between a whole and a quarter box while frames pour
// in, the pad draws every picture at one box or the other: never at the new
// place with the old size, nor the old place with the new size.
TEST_F(PadPlacementTest, PositionAndSizeNeverChangeApart) {
  constexpr PadBox kWhole{{0, 0, 320, 180}, 1.0};
  placement->place(pad, kWhole, {});
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) {
      push(frame(320, 180, kRed, kGreen));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread mover([&] {
    for (int i = 0; !done.load(); ++i) placement->place(pad, i % 2 ? kWhole : kBottomRight, {});
  });
  int mixed = 0;
  std::string first;
  int pictures = 0;
  for (; pictures < 150; ++pictures) {
    // Whole: red left, green right. The quarter: black top-left, its own
    // red and green halves split at x 240.
    const std::string seen = drawn({{80, 45}, {200, 135}, {280, 135}});
    if (seen == "no picture") break;
    // Black until the first frame comes.
    if (seen == "black black black" && !mixed && pictures < 30) continue;
    if (seen != "red green green" && seen != "black red green" && !mixed++) first = seen;
  }
  done = true;
  feeder.join();
  mover.join();
  EXPECT_EQ(pictures, 150);
  EXPECT_EQ(mixed, 0) << "first mixed picture: " << first;
}

TEST_F(PadPlacementTest, ACompositorThatCannotTellItsFramesIsPlacedAtOnce) {
  auto direct = std::make_shared<PadPlacement>();
  PadPlacement::attach(pad, direct, true);
  direct->place(pad, kBottomRight, std::vector<Size>{{320, 180}});
  gint x = 0, width = 0;
  double alpha = 0;
  g_object_get(pad, "xpos", &x, "width", &width, "alpha", &alpha, nullptr);
  EXPECT_EQ(x, 160);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(alpha, 1.0);
  EXPECT_TRUE(direct->drewFitting(std::vector<Size>{{320, 180}}));
}

}  // namespace
}  // namespace tolvan

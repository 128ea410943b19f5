// Pictures drawn in the styles the app asks for, through the real engine
// binary on each composition backend, read back from Program: mirrored
// pictures (with a crop and a rotation), a border around a box that moves,
// fades and goes, and blends over a picture. Each case runs an engine of
// its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/PictureEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

// Decodes the pictures read back.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);
using namespace std::chrono_literals;
using test::JpegPicture;
using test::near;
using test::PictureEngine;
using test::Rgb;

constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};

class PictureStyles : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    rig = std::make_unique<PictureEngine>(GetParam());
    ASSERT_TRUE(rig->ready());
  }
  // Production runs on the backend asked for: GL may be missing here.
  void requireBackend() {
    ASSERT_TRUE(test::eventually([&] { return !rig->backend().is_null(); }));
    if (rig->backend() != GetParam()) GTEST_SKIP() << "production runs on " << rig->backend();
  }
  Json ok(const std::string& command, Json params) {
    return test::okResult(*rig->engine, command, std::move(params));
  }

  std::unique_ptr<PictureEngine> rig;
};

// The marker picture's colour at (u, v), fractions of its width and height.
Rgb markerAt(double u, double v) {
  if (u < 0.25) return kBlue;
  if (u < 0.5 && v < 0.5) return kRed;
  return kWhite;
}

// Whether (u, v) lies within `margin` of a colour edge of the marker picture.
bool nearAnEdge(double u, double v, double margin) {
  auto close = [margin](double a, double b) { return std::abs(a - b) < margin; };
  return close(u, 0.25) || (close(u, 0.5) && v < 0.5 + margin) || (close(v, 0.5) && u > 0.25);
}

struct Mirroring {
  const char* name;
  bool flipH;
  bool flipV;
  double cropLeft;
  double rotation;  // 0 or 90
};

TEST_P(PictureStyles, AMirroredPictureHasItsMarkerWhereAMirrorPutsIt) {
  ASSERT_TRUE(rig->addStill("m", test::markerPng()));
  requireBackend();
  ok("production.setProgram", {{"inputId", "m"}});
  rig->watchProgram();

  const Mirroring cases[] = {
      {"as it is", false, false, 0.0, 0.0},
      {"flipH", true, false, 0.0, 0.0},
      {"flipV", false, true, 0.0, 0.0},
      {"flipH and flipV", true, true, 0.0, 0.0},
      // The crop takes away the source's left quarter, the blue strip, which
      // a mirror shows on the right; the turn comes after the mirror.
      {"flipH, crop left, 90 degrees", true, false, 0.25, 90.0},
  };
  for (const Mirroring& c : cases) {
    SCOPED_TRACE(c.name);
    ok("input.setLook", {{"inputId", "m"},
                         {"x", 0.25},
                         {"y", 0.25},
                         {"width", 0.5},
                         {"height", 0.5},
                         {"flipH", c.flipH},
                         {"flipV", c.flipV},
                         {"rotation", c.rotation},
                         {"crop", {{"left", c.cropLeft}, {"right", 0}, {"top", 0}, {"bottom", 0}}}});
    std::vector<std::string> wrong;
    const bool drawn = rig->waitForPicture([&](const JpegPicture& picture) {
      wrong.clear();
      const std::optional<std::array<int, 4>> box = rig->rect("m");
      if (!box) {
        wrong.emplace_back("no box");
        return false;
      }
      const auto [x, y, w, h] = *box;
      int checked = 0;
      for (int i = 1; i <= 9; ++i) {
        for (int j = 1; j <= 9; ++j) {
          const double fx = i / 10.0;
          const double fy = j / 10.0;
          // Back through the turn (a quarter clockwise) and the mirror to the
          // cropped source, and through the crop to the source.
          double mx = fx, my = fy;
          if (c.rotation != 0.0) {
            mx = fy;
            my = 1.0 - fx;
          }
          const double cx = c.flipH ? 1.0 - mx : mx;
          const double cy = c.flipV ? 1.0 - my : my;
          const double u = c.cropLeft + cx * (1.0 - c.cropLeft);
          const double v = cy;
          if (nearAnEdge(u, v, 0.06)) continue;
          const Rgb expected = markerAt(u, v);
          const int px = x + static_cast<int>(fx * w);
          const int py = y + static_cast<int>(fy * h);
          ++checked;
          const auto got = picture.rgb(px, py);
          if (!near(got, expected, 60)) {
            wrong.push_back("(" + std::to_string(px) + ", " + std::to_string(py) + ") is " +
                            test::describe(got) + ", not " + test::describe(expected));
          }
        }
      }
      return checked >= 40 && wrong.empty();
    });
    std::string report;
    for (const std::string& line : wrong) report += line + "; ";
    EXPECT_TRUE(drawn) << report;
  }
}

TEST_P(PictureStyles, ABorderRingsTheBoxMovesAndFadesWithItAndGoes) {
  const Json added = rig->engine->call(
      "input.addTestSignal",
      {{"inputId", "w"}, {"width", 320}, {"height", 180}, {"pattern", "white"}}, 30s);
  ASSERT_EQ(added["success"], true) << added.dump();
  ASSERT_TRUE(test::waitForInputState(*rig->engine, "w", "live", 60s));
  requireBackend();
  ok("production.setProgram", {{"inputId", "w"}});
  rig->watchProgram();

  // 10 px of half-opaque red around a quarter-size box.
  const Json border = {{"width", 10}, {"color", "#ff0000"}, {"opacity", 0.5}};
  auto look = [&](double x, double opacity, bool bordered) {
    Json params = {{"inputId", "w"}, {"x", x},          {"y", 0.25},    {"width", 0.5},
                   {"height", 0.5},  {"fit", "stretch"}, {"opacity", opacity}};
    if (bordered) params["border"] = border;
    ok("input.setLook", params);
  };
  // Samples in the middle of each side of the ring, just inside and just
  // outside it, around the box at (left, 90) of 320 x 180.
  auto ringIs = [&](int left, const Rgb& ring, const Rgb& inside) {
    return [=](const JpegPicture& p) {
      const int right = left + 320;
      return near(p.rgb(left - 5, 180), ring) && near(p.rgb(right + 4, 180), ring) &&
             near(p.rgb(left + 160, 85), ring) && near(p.rgb(left + 160, 274), ring) &&
             near(p.rgb(left - 5, 85), ring) && near(p.rgb(left + 8, 180), inside) &&
             near(p.rgb(left + 160, 98), inside) && near(p.rgb(left - 18, 180), kBlack) &&
             near(p.rgb(left + 160, 70), kBlack);
    };
  };
  // Ring, inside and outside on the left, for messages.
  auto seen = [&](int left) {
    return "ring " + rig->at(left - 5, 180) + ", inside " + rig->at(left + 8, 180) +
           ", outside " + rig->at(left - 18, 180);
  };
  look(0.25, 1.0, true);
  EXPECT_TRUE(rig->waitForPicture(ringIs(160, {128, 0, 0}, kWhite))) << seen(160);
  look(0.1, 1.0, true);
  EXPECT_TRUE(rig->waitForPicture(ringIs(64, {128, 0, 0}, kWhite))) << "moved: " << seen(64);
  look(0.1, 0.5, true);
  EXPECT_TRUE(rig->waitForPicture(ringIs(64, {64, 0, 0}, {128, 128, 128})))
      << "faded: " << seen(64);
  look(0.1, 1.0, false);
  EXPECT_TRUE(rig->waitForPicture(ringIs(64, kBlack, kWhite))) << "removed: " << seen(64);
  for (const std::string& warning : rig->engine->warnings("Couldn't draw a border")) {
    ADD_FAILURE() << warning;
  }
}

TEST_P(PictureStyles, ASceneDrawsItsLayersMirroredAndBordered) {
  ASSERT_TRUE(rig->addStill("m", test::markerPng()));
  requireBackend();
  const Json set = rig->engine->call(
      "scene.set", {{"sceneId", "s"},
                    {"width", PictureEngine::kWidth},
                    {"height", PictureEngine::kHeight},
                    {"fps", 15},
                    {"layers",
                     {{{"source", "input"},
                       {"inputId", "m"},
                       {"x", 0.25},
                       {"y", 0.25},
                       {"width", 0.5},
                       {"height", 0.5},
                       {"fit", "stretch"},
                       {"flipH", true},
                       {"border", {{"width", 10}, {"color", "#ff0000"}, {"opacity", 0.5}}}}}}});
  ASSERT_EQ(set["success"], true) << set.dump();
  rig->watchProgram("s");
  // The box (160, 90) of 320 x 180: the blue strip on its right, the red
  // marker left of it at the top, the ring outside.
  EXPECT_TRUE(rig->waitForPicture(
      [](const JpegPicture& p) {
        return near(p.rgb(450, 120), kBlue, 60) && near(p.rgb(450, 240), kBlue, 60) &&
               near(p.rgb(350, 120), kRed, 60) && near(p.rgb(350, 240), kWhite, 60) &&
               near(p.rgb(200, 120), kWhite, 60) && near(p.rgb(155, 180), {128, 0, 0}) &&
               near(p.rgb(320, 85), {128, 0, 0}) && near(p.rgb(140, 180), kBlack);
      },
      40s))
      << "(450, 120) " << rig->at(450, 120) << ", (350, 120) " << rig->at(350, 120)
      << ", (155, 180) " << rig->at(155, 180);
}

struct Blend {
  const char* name;
  int cpu;  // the grey where the boxes overlap
  int gl;
};

TEST_P(PictureStyles, BlendsOverAMidGreyWhereTheBackendDrawsThem) {
  ASSERT_TRUE(rig->addStill("g", test::greyPng()));
  requireBackend();
  rig->watchProgram();
  // 0x60 over 0x60. "cpu" draws every blend as "normal": its compositor's
  // "add" operator adds alpha, not colour.
  const Blend blends[] = {
      {"add", 96, 192},      {"subtract", 96, 0},   {"screen", 96, 156},
      {"multiply", 96, 36},  {"overlay", 96, 96},   {"darken", 96, 96},
  };
  const bool gl = std::string(GetParam()) == "gl";
  for (const Blend& b : blends) {
    SCOPED_TRACE(b.name);
    ok("production.setProgram",
       {{"layers",
         {{{"inputId", "g"}, {"fit", "stretch"}},
          {{"inputId", "g"}, {"x", 0.5}, {"y", 0.25}, {"width", 0.5}, {"height", 0.5},
           {"fit", "stretch"}, {"blend", b.name}}}}});
    const int grey = gl ? b.gl : b.cpu;
    EXPECT_TRUE(rig->waitForPicture([&](const JpegPicture& p) {
      return test::nearGrey(p.rgb(480, 180), grey) && test::nearGrey(p.rgb(160, 180), 96);
    })) << "where both are: " << rig->at(480, 180);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PictureStyles, ::testing::Values("cpu", "gl"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

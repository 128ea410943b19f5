// Takes to Program with a transition, through the real engine binary (lean
// registry, "cpu" composition, test signals a and b), read from the state
// report: the boxes of both sides while it runs, and what ends it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

class ProductionTransitions : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
    ok("production.configure", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}});
    for (const char* id : {"a", "b"}) {
      ok("input.addTestSignal", {{"inputId", id}, {"width", 320}, {"height", 180}});
    }
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(test::waitForInputState(*engine_, id, "live", 30s));
    }
    take("a");
    ASSERT_TRUE(eventually([&] { return boxes(state(), "a").size() == 1; }));
  }

  Json ok(const std::string& command, Json params = Json::object()) {
    return test::okResult(*engine_, command, std::move(params));
  }
  Json take(const std::string& id, const std::string& transition = "cut", int durationMs = 0) {
    return ok("production.setProgram",
              {{"inputId", id}, {"transition", transition}, {"durationMs", durationMs}});
  }
  Json state() { return ok("production.getState"); }
  // The input's Program boxes that show.
  static std::vector<Json> boxes(const Json& report, const std::string& id) {
    for (const Json& input : report["inputs"]) {
      if (input["id"] == id) {
        return input["placements"]["program"].get<std::vector<Json>>();
      }
    }
    return {};
  }
  static double alphaOf(const Json& report, const std::string& id) {
    const std::vector<Json> shown = boxes(report, id);
    return shown.size() == 1 ? shown[0]["alpha"].get<double>() : 0.0;
  }
  // Waits (bounded) for a report in which both inputs show one Program box
  // and `check` holds for them.
  std::optional<std::pair<Json, Json>> midway(
      const std::function<bool(const Json& a, const Json& b)>& check) {
    std::optional<std::pair<Json, Json>> found;
    eventually([&] {
      const Json report = state();
      const std::vector<Json> a = boxes(report, "a");
      const std::vector<Json> b = boxes(report, "b");
      if (report["fading"] == true && a.size() == 1 && b.size() == 1 && check(a[0], b[0])) {
        found.emplace(a[0], b[0]);
      }
      return found.has_value();
    });
    return found;
  }
  void waitForEnd() {
    ASSERT_TRUE(eventually([&] { return state()["fading"] == false; }));
  }

  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(ProductionTransitions, AFadeCrossesFromOneInputToTheOtherAndEndsWithItAlone) {
  EXPECT_EQ(take("b", "fade", 1000),
            (Json{{"black", false}, {"fading", true}, {"preview", nullptr}, {"program", "b"}}));
  std::vector<std::pair<double, double>> seen;  // a's alpha, b's
  ASSERT_TRUE(eventually([&] {
    const Json report = state();
    if (report["fading"] == false) return true;
    const double a = alphaOf(report, "a"), b = alphaOf(report, "b");
    if (a > 0 && a < 1 && b > 0 && b < 1) seen.emplace_back(a, b);
    return false;
  }));
  ASSERT_FALSE(seen.empty()) << "no report caught both halfway";
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NEAR(seen[i].first + seen[i].second, 1.0, 1e-6) << "one pass draws both";
    if (i > 0) {
      EXPECT_LE(seen[i].first, seen[i - 1].first);
      EXPECT_GE(seen[i].second, seen[i - 1].second);
    }
  }
  const Json report = state();
  EXPECT_TRUE(boxes(report, "a").empty());
  EXPECT_EQ(alphaOf(report, "b"), 1.0);
}

// Boxes a transition moves are drawn whole, what lies off the picture
// clipped by the compositor: cut to the picture, their crops would change at
// every tick and lag behind the boxes.
TEST_F(ProductionTransitions, ZoomAndSlideMoveTheBoxesAboutThePictureCentre) {
  auto uncut = [](const Json& box) {
    for (const char* side : {"left", "right", "top", "bottom"}) {
      if (box["crop"][side].get<double>() != 0.0) return false;
    }
    return true;
  };
  // Zoom: the old picture grows past the edges, the new one grows from half
  // size, both centred.
  take("b", "zoom", 3000);
  auto zoomed = midway([](const Json& a, const Json& b) {
    return a["width"].get<int>() > kWidth + 2 && b["width"].get<int>() < kWidth - 2;
  });
  ASSERT_TRUE(zoomed);
  const auto& [outgoing, incoming] = *zoomed;
  EXPECT_LT(outgoing["x"].get<int>(), 0);
  EXPECT_NEAR(2 * outgoing["x"].get<int>() + outgoing["width"].get<int>(), kWidth, 1);
  EXPECT_NEAR(2 * outgoing["y"].get<int>() + outgoing["height"].get<int>(), kHeight, 1);
  EXPECT_TRUE(uncut(outgoing)) << outgoing.dump();
  EXPECT_GE(incoming["width"].get<int>(), kWidth / 2);
  EXPECT_NEAR(2 * incoming["x"].get<int>() + incoming["width"].get<int>(), kWidth, 1);
  EXPECT_NEAR(2 * incoming["y"].get<int>() + incoming["height"].get<int>(), kHeight, 1);
  waitForEnd();

  // Slide: the new picture pushes the old one out to the left.
  take("a");
  take("b", "slide", 3000);
  auto slid = midway([](const Json&, const Json& b) {
    const int x = b["x"];
    return x > 2 && x < kWidth - 2;
  });
  ASSERT_TRUE(slid);
  const auto& [left, right] = *slid;
  EXPECT_LT(left["x"].get<int>(), 0);
  EXPECT_NEAR(left["x"].get<int>() + left["width"].get<int>(), right["x"].get<int>(), 1);
  EXPECT_EQ(left["width"], kWidth);
  EXPECT_EQ(right["width"], kWidth);
  EXPECT_EQ(left["height"], kHeight);
  EXPECT_EQ(right["height"], kHeight);
  EXPECT_TRUE(uncut(left) && uncut(right)) << left.dump() << " " << right.dump();
  waitForEnd();
  EXPECT_EQ(boxes(state(), "b").at(0)["width"], kWidth) << "at rest as before";
}

TEST_F(ProductionTransitions, CutsTakesToTheSameInputBlackAndANewFormat) {
  // A cut, or no duration, switches at once: no box of a is left.
  EXPECT_EQ(take("b", "fade", 0)["fading"], false);
  EXPECT_TRUE(boxes(state(), "a").empty());
  EXPECT_EQ(take("a", "cut", 1000)["fading"], false);
  EXPECT_TRUE(boxes(state(), "b").empty());
  EXPECT_EQ(take("a", "fade", 1000)["fading"], false) << "a is already on Program";

  // Black hides both sides and the transition goes on behind it.
  EXPECT_EQ(take("b", "fade", 8000)["fading"], true);
  EXPECT_EQ(ok("production.setBlack", {{"black", true}})["black"], true);
  Json report = state();
  EXPECT_EQ(report["fading"], true);
  EXPECT_TRUE(boxes(report, "a").empty());
  EXPECT_TRUE(boxes(report, "b").empty());
  ok("production.setBlack", {{"black", false}});
  report = state();
  EXPECT_EQ(report["fading"], true);
  EXPECT_GT(alphaOf(report, "a"), 0);
  EXPECT_LT(alphaOf(report, "b"), 1);

  // A new format rebuilds Program: the transition ends there, b alone.
  ok("production.configure", {{"width", kWidth}, {"height", kHeight}, {"fps", 25}});
  EXPECT_EQ(state()["fading"], false);
  EXPECT_TRUE(eventually([&] {
    const Json now = state();
    return alphaOf(now, "b") == 1.0 && boxes(now, "a").empty();
  }));
}

}  // namespace
}  // namespace tolvan

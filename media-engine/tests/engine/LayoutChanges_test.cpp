// Layout changes as the audience sees them, through the binary: a chart
// clip (a zone plate, every picture alike, 1920x1080) on a 1280x720 Program
// composed on the CPU, Program read from a JPEG frame surface at its rate.
// From the first picture that shows a new layout the input is drawn at the
// detail of that layout settled, nothing it fills is black, and the layout
// comes within two frames of the answer; a crop, which the input's own
// pipeline makes, comes once the frames it cut before have gone through
// (a file's hand-off holds four), the old layout shown meanwhile. During a
// transition every picture draws the input's boxes at the detail of the
// settled picture scaled to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/FrameRecords.h"
#include "support/GStreamerEnvironment.h"
#include "support/GreyPicture.h"
#include "support/LeanRegistry.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestListener.h"
#include "support/TestMedia.h"

namespace tolvan::test {
namespace {

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new StartGStreamer);

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFrameMs = 1000.0 / 30;
// A picture this much like a settled one shows that layout (the chart's
// pictures are alike, and so are their JPEGs).
constexpr double kSame = 1.5;
constexpr double kLeastDetail = 0.8;
// Brighter than the black around the boxes.
constexpr float kLit = 40.0f;
constexpr int kTransitionMs = 1000;

double sinceMs(uint64_t recordTime, Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  return (static_cast<double>(recordTime) - static_cast<double>(ns.count())) / 1e6;
}

Json box(double x, double y, double size, Json extra = Json::object()) {
  Json layer = {{"inputId", "a"}, {"x", x}, {"y", y}, {"width", size}, {"height", size}};
  for (const auto& [key, value] : extra.items()) layer[key] = value;
  return layer;
}

Json crop(double side) {
  return {{"left", side}, {"right", side}, {"top", side}, {"bottom", side}};
}

// The eased progress of a transition, as the engine eases it.
double eased(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(2 - 2 * t, 3) / 2;
}

enum class Kind { kCut, kCrop, kMerge, kFade, kZoom, kSlide };

struct Row {
  const char* what;
  Kind kind;
  std::function<void()> before;  // the layout to start from
  std::function<Json()> change;  // the request; its answer
  Area small{};                  // the input's small box before a transition
  bool portrait = false;         // judged on the portrait Program
};

class LayoutChanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clip = new std::string(chartClip(1920, 1080, 4));
    EngineOptions options;
    options.leanRegistry = false;
    options.env = fileRegistryEnv();
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = startedEngine(options).release();
  }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
    delete clip;
  }

  void SetUp() override {
    ASSERT_NE(engine, nullptr);
    okResult(*engine, "production.configure", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}});
    if (inputEntry(*engine, "a").is_null()) {
      ASSERT_EQ(engine->call("input.addFile", {{"inputId", "a"}, {"path", *clip}, {"loop", true},
                                               {"paused", false}}, 30s)["success"],
                true);
      ASSERT_TRUE(waitForInputState(*engine, "a", "live", 60s));
      ASSERT_EQ(engine->call("input.addTestSignal", {{"inputId", "b"}, {"width", 640},
                                                     {"height", 360}, {"pattern", "black"}})["success"],
                true);
      ASSERT_TRUE(waitForInputState(*engine, "b", "live", 30s));
    }
  }

  // Program (or the portrait Program) to a listener of its own, every
  // picture at its size.
  void watch(const std::string& source, int width, int height) {
    listener = std::make_unique<TestListener>();
    const Json answer = engine->call(
        "surface.frames", {{"surfaceId", "layout"}, {"source", source}, {"width", width},
                           {"height", height}, {"fps", 30}, {"quality", 95},
                           {"port", listener->port()}, {"token", "tok"}},
        30s);
    ASSERT_EQ(answer["success"], true) << answer.dump();
  }
  void stopWatching() {
    engine->call("surface.stopFrames", {{"surfaceId", "layout"}});
    listener.reset();
  }
  size_t pictures() const { return recordsOf(listener->received(0)).size(); }
  // Waits for `count` more pictures.
  bool waitForPictures(size_t count) {
    const size_t from = pictures();
    return eventually([&] { return pictures() >= from + count; }, 20s * kSanitizerSlowdown);
  }
  void reset() {
    engine->call("production.setOverlays", Json::object());
    engine->call("production.setPreview", {{"inputId", nullptr}});
    engine->call("input.setLook", {{"inputId", "a"}, {"crop", crop(0)}});
  }

  void judge(const Row& row);

  static std::string* clip;
  static EngineProcess* engine;
  std::unique_ptr<TestListener> listener;
};

std::string* LayoutChanges::clip = nullptr;
EngineProcess* LayoutChanges::engine = nullptr;

// How a picture after the change stands against the settled pictures.
struct Seen {
  double atMs;  // its time after the answer
  double toBefore, toAfter, detail, mean;
  std::string text() const {
    char line[160];
    std::snprintf(line, sizeof line, "%+.0f ms: off the old %.1f, off the new %.1f, detail %.2f, mean %.0f",
                  atMs, toBefore, toAfter, detail, mean);
    return line;
  }
};

void LayoutChanges::judge(const Row& row) {
  SCOPED_TRACE(row.what);
  reset();
  if (row.portrait) {
    watch("portrait", 720, 1280);
  } else {
    watch("program", kWidth, kHeight);
  }
  row.before();
  ASSERT_TRUE(waitForPictures(30)) << "the old layout settles";
  const std::vector<FrameRecord> settled = recordsOf(listener->received(0));
  const GreyPicture before = GreyPicture::fromJpeg(settled.back().jpeg);
  const size_t from = settled.size();

  const Json answer = row.change();
  const Clock::time_point answered = Clock::now();
  ASSERT_EQ(answer["success"], true) << answer.dump();
  ASSERT_TRUE(waitForPictures(kTransitionMs / kFrameMs + 45)) << "the new layout settles";
  const std::vector<FrameRecord> records = recordsOf(listener->received(0));
  const GreyPicture after = GreyPicture::fromJpeg(records.back().jpeg);
  stopWatching();
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  ASSERT_GT(differenceOf(before, after, after.whole()), 5 * kSame) << "the layout didn't change";
  const std::optional<Area> drawn = brightArea(after, kLit);
  ASSERT_TRUE(drawn) << "the settled picture shows nothing";
  const double settledDetail = detailOf(after, *drawn);

  const bool cut = row.kind == Kind::kCut || row.kind == Kind::kCrop;
  // A crop waits for the frames its pipeline holds: its hand-off's four
  // and the one being cut; a sanitized engine runs slower.
  const double dueMs = (row.kind == Kind::kCrop ? 8 : 2) * kFrameMs * kSanitizerSlowdown + 5;
  std::optional<Seen> firstNew;
  std::vector<std::string> faults;
  for (size_t i = from; i < records.size(); ++i) {
    const GreyPicture picture = GreyPicture::fromJpeg(records[i].jpeg);
    if (picture.empty()) continue;
    Seen seen{sinceMs(records[i].time, answered), differenceOf(picture, before, picture.whole()),
              differenceOf(picture, after, picture.whole()),
              detailOf(picture, *drawn) / settledDetail, meanOf(picture, *drawn)};
    const bool isNew = seen.toAfter < kSame;
    const bool isOld = seen.toBefore < kSame;
    if (isNew && !firstNew) firstNew = seen;
    if (cut) {
      // Either layout, whole; the old one never after the new.
      if (!isNew && !isOld) faults.push_back("neither layout: " + seen.text());
      if (isOld && firstNew) faults.push_back("the old layout again: " + seen.text());
      if (isOld && seen.atMs > dueMs) faults.push_back("still the old layout: " + seen.text());
      continue;
    }
    const double t = (seen.atMs + kFrameMs) / kTransitionMs;
    if (isNew || isOld || t < 0.2 || t > 0.97) continue;
    const double e = eased(t);
    // `area` of the picture shows the incoming whole picture moved by `dx`
    // at `alpha` over black: its detail is that of the settled picture there.
    auto judgeArea = [&](Area area, int dx, double alpha) {
      const Area a = inside(picture, area, 6);
      if (a.width < 24 || a.height < 24) return;
      const double ratio = detailOf(picture, a) / (alpha * detailOf(after, {a.x - dx, a.y, a.width, a.height}));
      if (ratio < kLeastDetail) {
        char note[96];
        std::snprintf(note, sizeof note, " (t %.2f, %dx%d at %d,%d: %.2f of the settled)", t, a.width,
                      a.height, a.x, a.y, ratio);
        faults.push_back("soft: " + seen.text() + note);
      }
    };
    switch (row.kind) {
      case Kind::kMerge: {
        // One box moving and growing: the settled picture scaled to it.
        const std::optional<Area> lit = brightArea(picture, kLit);
        if (!lit || lit->width < row.small.width / 2) {
          faults.push_back("black: " + seen.text());
          break;
        }
        const GreyPicture scaled = scaledAsComposed(after, lit->width, lit->height);
        const Area a = inside(scaled, scaled.whole(), 6);
        const double ratio = detailOf(picture, {lit->x + a.x, lit->y + a.y, a.width, a.height}) /
                             detailOf(scaled, a);
        if (ratio < kLeastDetail) {
          faults.push_back("soft: " + seen.text() + " (box " + std::to_string(lit->width) + "x" +
                           std::to_string(lit->height) + ": " + std::to_string(ratio) + ")");
        }
        break;
      }
      case Kind::kFade:
        // Above the small box only the incoming whole picture shows, at
        // the transition's alpha.
        judgeArea({0, 0, kWidth, row.small.y}, 0, t);
        break;
      case Kind::kZoom: {
        // The incoming box grows about the centre from half the picture at
        // the eased alpha; left of the centre it is clear of the outgoing
        // box, which grows from the centre to the bottom right.
        if (e < 0.3) break;
        const std::optional<Area> lit = brightArea(picture.cut({0, 0, kWidth / 2, kHeight}), kLit);
        if (!lit) {
          faults.push_back("black: " + seen.text());
          break;
        }
        const int w = kWidth - 2 * lit->x, h = w * kHeight / kWidth;
        const double alpha = 2.0 * w / kWidth - 1.0;
        if (e < 0.3 || alpha < 0.3) break;
        const Area incoming{lit->x, (kHeight - h) / 2, w, h};
        const GreyPicture scaled = scaledAsComposed(after, w, h);
        const Area a = inside(picture, {incoming.x, incoming.y, w / 3, h}, 6);
        const double ratio = detailOf(picture, a) /
                             (alpha * detailOf(scaled, {a.x - incoming.x, a.y - incoming.y, a.width, a.height}));
        if (ratio < kLeastDetail) {
          faults.push_back("soft: " + seen.text() + " (zoomed box: " + std::to_string(ratio) + ")");
        }
        break;
      }
      case Kind::kSlide: {
        // The incoming whole picture slides in from the right: where it
        // stands, found by its likeness to the settled picture.
        const int guess = static_cast<int>(std::ceil((1 - e) * kWidth));
        if (guess > kWidth - 128) break;  // too little of it in to find it
        int offset = guess;
        double best = 1e9;
        for (int dx = std::max(guess - 80, 0); dx <= std::min(guess + 80, kWidth - 64); ++dx) {
          double sum = 0;
          int count = 0;
          for (int y = 8; y < kHeight - 8; y += 16) {
            for (int x = dx; x < std::min(dx + 256, kWidth); x += 2, ++count) {
              sum += std::abs(picture.at(x, y) - after.at(x - dx, y));
            }
          }
          if (count && sum / count < best) {
            best = sum / count;
            offset = dx;
          }
        }
        judgeArea({offset, 0, kWidth - offset, kHeight}, offset, 1.0);
        break;
      }
      default:
        break;
    }
  }
  ASSERT_TRUE(firstNew) << "the new layout never showed";
  std::printf("%s: the new layout %+.0f ms after the answer; %zu pictures after it\n", row.what,
              firstNew->atMs, records.size() - from);
  if (cut) {
    EXPECT_LE(firstNew->atMs, dueMs) << "the new layout came late: " << firstNew->text();
  }
  EXPECT_GE(firstNew->detail, kLeastDetail) << firstNew->text();
  EXPECT_TRUE(faults.empty()) << faults.size() << " pictures wrong; the first: " << faults.front()
                              << (faults.size() > 1 ? "; the last: " + faults.back() : "");
}

TEST_F(LayoutChanges, EveryPictureOfANewLayoutShowsTheInputAtItsDetail) {
  auto program = [](const std::string& input, Json layers = nullptr, Json more = Json::object()) {
    Json params = {{"inputId", input}, {"layers", layers}};
    for (const auto& [key, value] : more.items()) params[key] = value;
    return engine->call("production.setProgram", params);
  };
  const Area quarter{640, 360, 640, 360};
  const std::vector<Row> rows = {
      {"a cut by production.setProgram from a quarter box", Kind::kCut,
       [&] { program("a", {box(0.5, 0.5, 0.5)}); }, [&] { return program("a", {box(0, 0, 1)}); }},
      {"a cut by production.setOverlays from a quarter box", Kind::kCut,
       [&] {
         program("b");
         engine->call("production.setOverlays", {{"program", {box(0.5, 0.5, 0.5)}}});
       },
       [&] { return engine->call("production.setOverlays", {{"program", {box(0, 0, 1)}}}); }},
      {"a take of an input only in a small Preview box", Kind::kCut,
       [&] {
         program("b");
         engine->call("production.setPreview", {{"inputId", "a"}, {"layers", {box(0.7, 0.1, 0.25)}}});
       },
       [&] { return program("a"); }},
      {"a whole picture made a quarter box", Kind::kCut, [&] { program("a", {box(0, 0, 1)}); },
       [&] { return program("a", {box(0.5, 0.5, 0.5)}); }},
      {"a crop changed by input.setLook", Kind::kCrop, [&] { program("a", {box(0, 0, 1)}); },
       [&] {
         return engine->call("input.setLook",
                             {{"inputId", "a"},
                              {"crop", {{"left", 0.25}, {"right", 0.25}, {"top", 0}, {"bottom", 0}}}});
       }},
      {"a layer's crop removed", Kind::kCrop,
       [&] { program("a", {box(0, 0, 1, {{"crop", crop(0.25)}})}); },
       [&] { return program("a", {box(0, 0, 1)}); }},
      {"a merge from a quarter box", Kind::kMerge, [&] { program("b", {box(0.5, 0.5, 0.5)}); },
       [&] { return program("a", nullptr, {{"transition", "merge"}, {"durationMs", kTransitionMs}}); },
       quarter},
      {"a fade from a quarter box", Kind::kFade, [&] { program("b", {box(0.5, 0.5, 0.5)}); },
       [&] { return program("a", nullptr, {{"transition", "fade"}, {"durationMs", kTransitionMs}}); },
       quarter},
      {"a zoom from a quarter box", Kind::kZoom, [&] { program("b", {box(0.5, 0.5, 0.5)}); },
       [&] { return program("a", nullptr, {{"transition", "zoom"}, {"durationMs", kTransitionMs}}); },
       quarter},
      {"a slide from a quarter box", Kind::kSlide, [&] { program("b", {box(0.5, 0.5, 0.5)}); },
       [&] { return program("a", nullptr, {{"transition", "slide"}, {"durationMs", kTransitionMs}}); },
       quarter},
  };
  for (const Row& row : rows) judge(row);
}

// The portrait Program re-framed from "contain" to "cover" while Program
// draws the input small: the portrait's box needs a crop of its own.
TEST_F(LayoutChanges, APortraitReFramedShowsTheInputAtItsDetail) {
  ASSERT_EQ(engine->call("production.setPortrait", {{"enabled", true}, {"width", 720}, {"height", 1280}})
                ["success"],
            true);
  auto framed = [](const char* fit) {
    return engine->call("production.setProgram",
                        {{"inputId", "a"},
                         {"layers", {box(0.5, 0.5, 0.5)}},
                         {"portraitLayers", {{{"inputId", "a"}, {"framing", {{"fit", fit}}}}}}});
  };
  ASSERT_TRUE(eventually([] { return inputEntry(*engine, "a")["state"] == "live"; }, 30s));
  judge({"the portrait re-framed", Kind::kCut, [&] { framed("contain"); },
         [&] { return framed("cover"); }, {}, true});
  engine->call("production.setPortrait", {{"enabled", false}});
}

}  // namespace
}  // namespace tolvan::test

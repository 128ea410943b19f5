// A look changed on a file that stands still, through the binary: a chart
// clip (a zone plate, every picture alike, 960x540) on a 640x360 Program
// composed on the CPU, Program read from a JPEG frame surface at its rate, in
// each container, paused and played to its end. For each look the file's
// own pipeline makes (a crop by input.setLook, a layer's crop added and
// removed, a focus zoom of 2, a rotation), the pictures before and after it
// are taken first with the file playing; then, with the file standing still,
// every picture after the change is one of the two, the new one within 12
// frames of the answer and never the old one after it. A still file handed
// over no new picture: a crop was drawn as the whole picture squeezed into
// the cropped box, a focus zoom never. Playing, too, every picture is one of
// the two: a turn drew the frames still unturned stretched into the turned
// box for six pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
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

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr double kFrameMs = 1000.0 / 30;
// A picture this much like another shows the same (JPEGs of one chart).
constexpr double kSame = 1.5;
constexpr int kWithinFrames = 12;

Json layer(Json extra = Json::object()) {
  Json entry = {{"inputId", "a"}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  for (const auto& [key, value] : extra.items()) entry[key] = value;
  return entry;
}

struct Look {
  const char* what;
  Json base;    // production.setProgram's params and input.setLook's
  Json change;  // the same, changed
};

// Each look as the requests that set it: {"program": ..., "look": ...}.
std::vector<Look> looks() {
  const Json plain = {{"program", {{"inputId", "a"}}}, {"look", {{"inputId", "a"}}}};
  auto with = [&plain](Json program, Json look) {
    Json both = plain;
    if (!program.is_null()) both["program"] = std::move(program);
    if (!look.is_null()) both["look"] = std::move(look);
    return both;
  };
  const Json quarterCrop = {{"left", 0.25}, {"right", 0.25}, {"top", 0.25}, {"bottom", 0.25}};
  const Json layered = {{"inputId", "a"}, {"layers", {layer()}}};
  const Json cropped = {{"inputId", "a"}, {"layers", {layer({{"crop", quarterCrop}})}}};
  return {
      {"a crop by input.setLook", plain,
       with(nullptr, {{"inputId", "a"}, {"crop", {{"left", 0.5}}}})},
      {"a layer's crop added", with(layered, nullptr), with(cropped, nullptr)},
      {"a layer's crop removed", with(cropped, nullptr), with(layered, nullptr)},
      {"a focus zoom of 2",
       with(layered, nullptr),
       with({{"inputId", "a"},
             {"layers", {layer({{"focus", {{"x", 0.5}, {"y", 0.5}, {"zoom", 2}}}})}}},
            nullptr)},
      {"a rotation", plain, with(nullptr, {{"inputId", "a"}, {"rotation", 90}})},
  };
}

enum class Still { kPaused, kEnded };

struct Row {
  const char* container;
  Still still;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.container << (row.still == Still::kPaused ? "_paused" : "_ended");
}

class StillLooks : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.leanRegistry = false;
    options.env = fileRegistryEnv();
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine = startedEngine(options);
    ASSERT_NE(engine, nullptr);
    okResult(*engine, "production.configure", {{"width", kWidth}, {"height", kHeight}, {"fps", 30}});
    ASSERT_EQ(engine->call("input.addFile",
                           {{"inputId", "a"},
                            {"path", chartClip(960, 540, 4, GetParam().container)},
                            {"loop", true},
                            {"paused", false}},
                           30s)["success"],
              true);
    ASSERT_TRUE(waitForInputState(*engine, "a", "live", 60s));
    ASSERT_EQ(engine->call("surface.frames", {{"surfaceId", "program"}, {"source", "program"},
                                              {"width", kWidth}, {"height", kHeight},
                                              {"fps", 30}, {"quality", 95},
                                              {"port", listener.port()}, {"token", "tok"}},
                           30s)["success"],
              true);
  }

  void set(const Json& both) {
    okResult(*engine, "production.setProgram", both["program"]);
    Json look = both["look"];
    if (!look.contains("crop")) look["crop"] = {{"left", 0}};
    if (!look.contains("rotation")) look["rotation"] = 0;
    okResult(*engine, "input.setLook", look);
  }

  size_t count() const { return recordsOf(listener.received(0)).size(); }
  GreyPicture last() const { return GreyPicture::fromJpeg(recordsOf(listener.received(0)).back().jpeg); }
  // Waits for `frames` more pictures.
  bool waitFrames(size_t frames) {
    const size_t from = count();
    return eventually([&] { return count() >= from + frames; }, 20s * kSanitizerSlowdown);
  }
  // Judges the pictures from record `from` on against the looks before and
  // after: each is one of the two, and the old one never follows the new;
  // the time of the first of the new look after `answered`, if any.
  std::optional<double> judge(size_t from, Clock::time_point answered, const GreyPicture& before,
                              const GreyPicture& after) {
    const std::vector<FrameRecord> records = recordsOf(listener.received(0));
    const auto answeredNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(answered.time_since_epoch()).count();
    std::optional<double> firstNewMs;
    for (size_t r = from; r < records.size(); ++r) {
      const GreyPicture picture = GreyPicture::fromJpeg(records[r].jpeg);
      if (picture.empty()) continue;
      const double atMs =
          (static_cast<double>(records[r].time) - static_cast<double>(answeredNs)) / 1e6;
      const double toOld = differenceOf(picture, before, picture.whole());
      const double toNew = differenceOf(picture, after, picture.whole());
      const bool isNew = toNew < kSame;
      const bool isOld = toOld < kSame;
      if (isNew && !firstNewMs) firstNewMs = atMs;
      EXPECT_TRUE(isNew || isOld) << "at " << atMs << " ms neither look: off the old " << toOld
                                  << ", off the new " << toNew;
      EXPECT_FALSE(isOld && firstNewMs) << "at " << atMs << " ms the old look again";
    }
    return firstNewMs;
  }

  // Waits until Program shows `picture`.
  bool shows(const GreyPicture& picture) {
    return eventually(
        [&] {
          const GreyPicture now = last();
          return !now.empty() && differenceOf(now, picture, now.whole()) < kSame;
        },
        10s * kSanitizerSlowdown);
  }

  // Makes the file stand still as the row asks.
  void standStill(Still still) {
    if (still == Still::kPaused) {
      okResult(*engine, "input.setPlayback", {{"inputId", "a"}, {"paused", true}});
      return;
    }
    const size_t mark = engine->messageCount();
    okResult(*engine, "input.setPlayback", {{"inputId", "a"}, {"loop", false}, {"positionMs", 3500}});
    ASSERT_TRUE(engine->waitForEvent(
        "input.playback", 20s,
        [](const Json& data) { return data["inputId"] == "a" && data["ended"] == true; }, mark));
  }

  std::unique_ptr<EngineProcess> engine;
  TestListener listener;
};

TEST_P(StillLooks, EveryLookShowsOnTheStillPictureWithinTwelveFramesAndNeverSqueezed) {
  const std::vector<Look> all = looks();
  // Each look's pictures before and after, taken with the file playing.
  struct Reference {
    GreyPicture before, after;
  };
  std::vector<Reference> references;
  for (const Look& look : all) {
    SCOPED_TRACE(std::string(look.what) + ", playing");
    // A sanitized engine takes as many times longer to show a look.
    set(look.base);
    ASSERT_TRUE(waitFrames(20 * kSanitizerSlowdown));
    Reference reference{last(), {}};
    const size_t from = count();
    set(look.change);
    const auto answered = Clock::now();
    ASSERT_TRUE(waitFrames(20 * kSanitizerSlowdown));
    reference.after = last();
    ASSERT_GT(differenceOf(reference.before, reference.after, reference.after.whole()), 5 * kSame)
        << look.what << " changes nothing";
    judge(from, answered, reference.before, reference.after);
    references.push_back(std::move(reference));
  }

  set(all.front().base);
  ASSERT_TRUE(waitFrames(10));
  standStill(GetParam().still);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].what);
    set(all[i].base);
    ASSERT_TRUE(shows(references[i].before)) << "the still picture takes the base look";
    const size_t from = count();
    set(all[i].change);
    const auto answered = Clock::now();
    ASSERT_TRUE(waitFrames(2 * kWithinFrames));
    const std::optional<double> firstNewMs =
        judge(from, answered, references[i].before, references[i].after);
    ASSERT_TRUE(firstNewMs) << "the new look never showed";
    EXPECT_LE(*firstNewMs, kWithinFrames * kFrameMs * kSanitizerSlowdown)
        << "the new look came " << *firstNewMs << " ms after the answer";
  }
}

std::vector<Row> rows() {
  std::vector<Row> all;
  for (const char* container : {"mp4", "mkv", "webm", "ts"}) {
    all.push_back({container, Still::kPaused});
    all.push_back({container, Still::kEnded});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, StillLooks, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return ::testing::PrintToString(info.param);
                         });

}  // namespace
}  // namespace tolvan::test

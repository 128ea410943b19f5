// Files of every common codec through the real engine binary, as a user
// drops them in: each plays on Program with its sound in the mix to its end,
// loops, and is removed, and the engine lives on and answers. Its picture is
// decoded and reaches Program: the sound alone drives the positions and the
// loop, so a file whose picture no decoder takes would pass on them. A
// decoder that writes its pictures into memory laid out other than it asked
// for (the alignment its vector loads need) takes the whole engine down here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/FileEngine.h"
#include "engine/FrameEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;
using test::kSanitizerSlowdown;

// The pictures are decoded here.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

struct Codec {
  const char* name;
  const char* encoder;
  bool optional;  // a plugin this machine may lack
};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }

constexpr int kSurfaceWidth = 320;
constexpr int kSurfaceHeight = 180;

// Where the clip's white ball is in a picture of Program: the middle of its
// white pixels, in whole pixels; none where it has too few of them for a
// ball (Program's black background alone, a picture that didn't decode).
std::optional<std::pair<int, int>> ballIn(const test::JpegPicture& picture) {
  int count = 0;
  long sumX = 0;
  long sumY = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const auto rgb = picture.rgb(x, y);
      if (!rgb || (*rgb)[0] < 180 || (*rgb)[1] < 180 || (*rgb)[2] < 180) continue;
      ++count;
      sumX += x;
      sumY += y;
    }
  }
  // The ball's 20-pixel radius at 1280x720 is 5 pixels here: some 80.
  if (count < 20) return std::nullopt;
  return std::make_pair(static_cast<int>(sumX / count), static_cast<int>(sumY / count));
}

class FileCodecs : public FileEngine, public ::testing::WithParamInterface<Codec> {
 protected:
  std::map<std::string, std::optional<std::string>> registry() const override {
    return test::codecRegistryEnv();
  }

  static int64_t position(const Json& data) {
    return data["positionMs"].is_number() ? data["positionMs"].get<int64_t>() : -1;
  }
  // Why a wait may have come to nothing: the engine died.
  std::string fate() {
    const std::optional<int> status = engine->waitForExit(0ms);
    return status ? " (the engine is gone, status " + std::to_string(*status) + ")" : "";
  }
};

TEST_P(FileCodecs, PlaysToItsEndLoopsAndIsRemovedWithTheEngineAlive) {
  const Codec& codec = GetParam();
  if (codec.optional && !test::hasElement(codec.encoder)) {
    GTEST_SKIP() << codec.encoder << " isn't installed";
  }
  const std::string path = test::codecClip(codec.encoder);
  const auto bound = 20s * kSanitizerSlowdown;
  addFile("clip", path, {{"loop", true}, {"paused", false}});
  ASSERT_TRUE(reaches("clip", "live", bound)) << fate();
  ok("production.setProgram", {{"inputId", "clip"}});
  ok("audio.addSource", {{"sourceId", "clip"}, {"input", "clip"}});
  test::TestListener listener;
  const Json watched = engine->call("surface.frames", {{"surfaceId", "program"},
                                                       {"port", listener.port()},
                                                       {"token", "tok"},
                                                       {"width", kSurfaceWidth},
                                                       {"height", kSurfaceHeight}},
                                    30s);
  ASSERT_EQ(watched["success"], true) << watched.dump();

  // Its last half second, then its start again, then on past the start:
  // the decoders ran through the file, the loop's seek and beyond.
  const auto nearEnd = report(
      "clip",
      [](const Json& data) {
        return data["durationMs"].is_number() &&
               position(data) >= data["durationMs"].get<int64_t>() - 800;
      },
      bound);
  ASSERT_TRUE(nearEnd) << "never played to its end" << fate();
  EXPECT_NEAR((*nearEnd)["durationMs"].get<double>(), 3000, 100);
  EXPECT_EQ((*nearEnd)["hasVideo"], true) << nearEnd->dump();
  const size_t atEnd = engine->messageCount();
  ASSERT_TRUE(report("clip", [](const Json& data) { return position(data) >= 0 &&
                                                          position(data) < 1000; },
                     bound, atEnd))
      << "never looped" << fate();
  const size_t looped = engine->messageCount();
  ASSERT_TRUE(report("clip", [](const Json& data) { return position(data) >= 1500; }, bound,
                     looped))
      << "stopped after the loop" << fate();

  // Program showed the clip's picture, its ball moving, over the whole run.
  int withBall = 0;
  std::set<std::pair<int, int>> places;
  const std::vector<test::FrameRecord> records = test::recordsOf(listener.received(0));
  for (const test::FrameRecord& record : records) {
    const auto ball = ballIn(test::JpegPicture(record.jpeg));
    if (!ball) continue;
    ++withBall;
    places.insert(*ball);
  }
  std::printf("[ info ] %s: the ball in %d of %zu pictures of Program, at %zu places\n",
              codec.name, withBall, records.size(), places.size());
  EXPECT_GE(withBall, 30) << "of " << records.size() << " pictures of Program";
  EXPECT_GE(places.size(), 10u) << "places the ball was seen at";

  ok("audio.removeSource", {{"sourceId", "clip"}});
  ok("input.remove", {{"inputId", "clip"}});
  EXPECT_TRUE(engine->call("engine.ping").value("success", false)) << "the engine doesn't answer";
  EXPECT_FALSE(engine->waitForExit(0ms)) << "the engine is gone";
  for (const Json& state : states("clip")) EXPECT_NE(state["state"], "error") << state.dump();
  for (const Json& data : reports("clip")) EXPECT_EQ(data["ended"], false) << data.dump();
  // Every report once it played: a picture to show.
  int withoutPicture = 0;
  std::string first;
  for (const Json& data : reports("clip")) {
    if (position(data) <= 0 || data["hasVideo"] == true) continue;
    if (withoutPicture++ == 0) first = data.dump();
  }
  EXPECT_EQ(withoutPicture, 0) << "reports without a picture, the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommonCodec, FileCodecs,
    ::testing::Values(Codec{"H264", "x264enc", false}, Codec{"HEVC", "x265enc", false},
                      Codec{"VP9", "vp9enc", false}, Codec{"ProRes", "avenc_prores", false},
                      Codec{"MotionJpeg", "jpegenc", false}, Codec{"Mpeg2", "mpeg2enc", true}),
    [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan

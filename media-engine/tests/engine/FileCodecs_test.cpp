// Files of every common codec through the real engine binary, as a user
// drops them in: each plays on Program with its sound in the mix to its end,
// loops, and is removed, and the engine lives on and answers. A decoder that
// writes its pictures into memory laid out other than it asked for (the
// alignment its vector loads need) takes the whole engine down here.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "engine/FileEngine.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;
using test::kSanitizerSlowdown;

struct Codec {
  const char* name;
  const char* encoder;
  bool optional;  // a plugin this machine may lack
};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.name; }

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
  const size_t atEnd = engine->messageCount();
  ASSERT_TRUE(report("clip", [](const Json& data) { return position(data) >= 0 &&
                                                          position(data) < 1000; },
                     bound, atEnd))
      << "never looped" << fate();
  const size_t looped = engine->messageCount();
  ASSERT_TRUE(report("clip", [](const Json& data) { return position(data) >= 1500; }, bound,
                     looped))
      << "stopped after the loop" << fate();

  ok("audio.removeSource", {{"sourceId", "clip"}});
  ok("input.remove", {{"inputId", "clip"}});
  EXPECT_TRUE(engine->call("engine.ping").value("success", false)) << "the engine doesn't answer";
  EXPECT_FALSE(engine->waitForExit(0ms)) << "the engine is gone";
  for (const Json& state : states("clip")) EXPECT_NE(state["state"], "error") << state.dump();
  for (const Json& data : reports("clip")) EXPECT_EQ(data["ended"], false) << data.dump();
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommonCodec, FileCodecs,
    ::testing::Values(Codec{"H264", "x264enc", false}, Codec{"HEVC", "x265enc", false},
                      Codec{"VP9", "vp9enc", false}, Codec{"ProRes", "avenc_prores", false},
                      Codec{"MotionJpeg", "jpegenc", false}, Codec{"Mpeg2", "mpeg2enc", true}),
    [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan

// "input.setProcessing" through the real engine binary, on a live
// test-signal input: the look's blocks, their refusals and LUT files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes `floats` 32-bit floats (a ramp) and `extraBytes` more bytes.
void writeLut(const fs::path& path, size_t floats, size_t extraBytes = 0) {
  // The file is bare floats in the machine's own byte order, without a header. The values climb
  // from 0 to 1 in steps of 1/16 and start over every 17 floats: index 16 gives 1.0, index 17
  // gives 0.
  std::vector<float> data(floats);
  for (size_t i = 0; i < floats; ++i) data[i] = static_cast<float>(i % 17) / 16.0f;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  // A short write would leave a table of the wrong size, and the engine would then refuse it for a
  // reason the test didn't set up.
  ASSERT_EQ(std::fwrite(data.data(), sizeof(float), floats, file), floats);
  if (extraBytes > 0) {
    const std::vector<char> extra(extraBytes, 'x');
    ASSERT_EQ(std::fwrite(extra.data(), 1, extraBytes, file), extraBytes);
  }
  // Closing flushes the buffered bytes, which the engine, a separate process, must find on disk.
  std::fclose(file);
}

// Three floats for each of 17 x 17 x 17 points: 14739 floats, or 58956 bytes.
constexpr size_t kFloats17 = 17 * 17 * 17 * 3;

// Each test gets an engine with the live input a and an empty directory for its LUT files.
// setProcessing() hands back the raw response, so the same call serves accepted and refused
// requests.
class InputProcessingRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("tolvan-luts-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = test::startedEngine(std::move(options));
    ASSERT_NE(engine_, nullptr);
    ASSERT_EQ(engine_->call("input.addTestSignal", {{"inputId", "a"}})["success"], true);
    ASSERT_TRUE(test::waitForInputState(*engine_, "a", "live", 20s));
  }
  // Runs after a failed SetUp as well, so the directory doesn't stay behind.
  void TearDown() override { fs::remove_all(dir_); }

  Json setProcessing(Json params) { return engine_->call("input.setProcessing", std::move(params)); }

  // A complete, valid block; requests with a field missing or wrong write theirs out instead.
  Json lut(const fs::path& path, int size) {
    return {{"path", path.string()}, {"size", size}, {"stage", "before"}, {"amount", 0.5}};
  }

  // The input still delivers frames and never left "live".
  void expectStillLive() {
    // The last matching report wins, which leaves the newest frame count. The wait then needs a
    // higher one: after 120, another report of 120 won't do but 121 will. Without a report so far,
    // any count above 0 is enough.
    int64_t seen = 0;
    for (const Json& stats : engine_->events("pipeline.stats")) {
      if (stats.value("pipelineId", "") == "input:a") seen = stats.value("frames", int64_t{0});
    }
    EXPECT_TRUE(engine_->waitForEvent("pipeline.stats", 20s, [seen](const Json& stats) {
      return stats.value("pipelineId", "") == "input:a" && stats.value("frames", int64_t{0}) > seen;
    }));
    // This goes through all the state changes received so far, so a short drop out of "live" fails
    // even if the input recovered.
    for (const Json& data : engine_->events("input.stateChanged")) {
      EXPECT_EQ(data.value("state", ""), "live") << data.dump();
    }
  }

  std::unique_ptr<EngineProcess> engine_;
  fs::path dir_;
};

void expectError(const Json& response, const std::string& code, const std::string& message) {
  EXPECT_EQ(response["success"], false) << response.dump();
  EXPECT_EQ(response["error"]["code"], code) << response.dump();
  EXPECT_EQ(response["error"]["message"], message) << response.dump();
  EXPECT_EQ(response["error"]["recoverable"], false) << response.dump();
}

TEST_F(InputProcessingRequests, EachRequestSetsTheWholeLookOrIsRefused) {
  const Json key = {{"cb", 0.3}, {"cr", 0.2}, {"similarity", 0.3}};
  struct Case {
    const char* name;
    Json params;
    // Json rather than bool, to hold three outcomes: true, false, or null for a refusal.
    Json active;          // null: refused
    std::string message;  // of a refusal
  };
  // The rows run in order on the same input. A block counts as active by being there, even empty,
  // while sharpen counts by its value: 0 gives false, 0.01 true. The last row sets a valid key
  // after the refusals, so the input must still accept a look, and expectStillLive() then runs
  // with that key set.
  const Case cases[] = {
      {"only the input", {{"inputId", "a"}}, false, ""},
      {"sharpen 0 alone", {{"inputId", "a"}, {"sharpen", 0}}, false, ""},
      {"sharpen", {{"inputId", "a"}, {"sharpen", 0.01}}, true, ""},
      {"an empty luma key", {{"inputId", "a"}, {"lumaKey", Json::object()}}, true, ""},
      {"an empty colour block", {{"inputId", "a"}, {"color", Json::object()}}, true, ""},
      {"a grade", {{"inputId", "a"}, {"grade", {{"lift", {0.1, 0, -0.1}}}}}, true, ""},
      {"a key of null", {{"inputId", "a"}, {"key", nullptr}}, nullptr, "key must be an object"},
      {"a key value out of range",
       {{"inputId", "a"}, {"key", {{"cb", 2}}}},
       nullptr,
       "cb must be a number from 0.000000 to 1.000000"},
      {"every block's shape before any block",
       {{"inputId", "a"}, {"key", key}, {"lut", "film.cube"}},
       nullptr,
       "lut must be an object"},
      {"a luma key's smoothness",
       {{"inputId", "a"}, {"lumaKey", {{"smoothness", 0}}}},
       nullptr,
       "smoothness must be a number from 0.001000 to 1.000000"},
      {"a grade vector",
       {{"inputId", "a"}, {"grade", {{"gain", {1, 1}}}}},
       nullptr,
       "gain must be an array of 3 numbers"},
      {"sharpen out of range",
       {{"inputId", "a"}, {"sharpen", 1.5}},
       nullptr,
       "sharpen must be a number from 0.000000 to 1.000000"},
      {"no input id", {{"sharpen", 0.5}}, nullptr, "inputId is required"},
      {"an unknown input", {{"inputId", "zz"}}, nullptr, "No input zz"},
      {"a key", {{"inputId", "a"}, {"key", key}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = setProcessing(c.params);
    if (c.active.is_null()) {
      // The code follows from the message: one row names an unknown input, and the other refusals
      // are malformed requests.
      expectError(response, c.message == "No input zz" ? "NOT_FOUND" : "BAD_REQUEST", c.message);
      continue;
    }
    ASSERT_EQ(response["success"], true) << response.dump();
    EXPECT_EQ(response["result"], (Json{{"inputId", "a"}, {"active", c.active}}));
  }
  expectStillLive();
}

TEST_F(InputProcessingRequests, LutFilesLoadOncePerPathAndRefuseWhatTheyCannotBe) {
  const fs::path full = dir_ / "full.lut";
  writeLut(full, kFloats17, 5);  // bytes after the table are ignored
  Json response = setProcessing({{"inputId", "a"}, {"lut", lut(full, 17)}});
  ASSERT_EQ(response["success"], true) << response.dump();
  EXPECT_EQ(response["result"]["active"], true);

  // A table one float short is refused and not kept: the next request reads
  // the disk again.
  const fs::path shortOne = dir_ / "short.lut";
  // 14738 floats, 4 bytes less than a table of size 17 needs.
  writeLut(shortOne, kFloats17 - 1);
  expectError(setProcessing({{"inputId", "a"}, {"lut", lut(shortOne, 17)}}), "NOT_FOUND",
              "Couldn't read the LUT at " + shortOne.string());
  // The same path, now with a whole table: it can load only if the refusal above wasn't remembered
  // for the path.
  writeLut(shortOne, kFloats17);
  EXPECT_EQ(setProcessing({{"inputId", "a"}, {"lut", lut(shortOne, 17)}})["success"], true);

  // A path read at one size is that size for good.
  expectError(setProcessing({{"inputId", "a"}, {"lut", lut(full, 33)}}), "BAD_REQUEST",
              "The LUT at " + full.string() + " isn't 33\u00B3");
  // The refused size leaves the cached table in place. That refusal was about the size, not about
  // reading, although the file is far too short for the 107811 floats of 33³.
  EXPECT_EQ(setProcessing({{"inputId", "a"}, {"lut", lut(full, 17)}})["success"], true);

  // The table is read before the input is looked up and stays cached.
  const fs::path early = dir_ / "early.lut";
  // A path no earlier request used, so the refused request for b is the only one that can have
  // loaded it before the file is removed.
  writeLut(early, kFloats17);
  expectError(setProcessing({{"inputId", "b"}, {"lut", lut(early, 17)}}), "NOT_FOUND", "No input b");
  fs::remove(early);
  EXPECT_EQ(setProcessing({{"inputId", "a"}, {"lut", lut(early, 17)}})["success"], true)
      << "the cached table, without the file";

  const fs::path missing = dir_ / "missing.lut";
  expectError(setProcessing({{"inputId", "a"}, {"lut", lut(missing, 17)}}), "NOT_FOUND",
              "Couldn't read the LUT at " + missing.string());
  // The file doesn't exist, yet the complaint is about the missing size: the block's fields are
  // checked before the disk is read.
  expectError(setProcessing({{"inputId", "a"}, {"lut", {{"path", missing.string()}}}}),
              "BAD_REQUEST", "size is required");
  expectError(setProcessing({{"inputId", "a"}, {"lut", {{"size", 17}}}}), "BAD_REQUEST",
              "path is required");
  // The path and size are those of a table that loaded, which leaves the stage as the only thing
  // to refuse.
  expectError(setProcessing({{"inputId", "a"},
                             {"lut", {{"path", full.string()}, {"size", 17}, {"stage", "last"}}}}),
              "BAD_REQUEST", "stage must be one of: before, after");
  expectStillLive();
}

}  // namespace
}  // namespace tolvan

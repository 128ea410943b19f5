// The files a recording leaves, through the real engine binary and judged by
// GStreamer's own tools: a recording that outlasts its file's index space
// goes on in the first free names and lists every file; a start that fails
// leaves a file already at its path as it was; a recording that ends early
// (before its first picture, before any sound, or before its muxer could
// finish) leaves no file, or one that plays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/RecordingEngine.h"
#include "support/MediaInfo.h"

namespace tolvan {
namespace {

using test::eventually;
using test::RecordingEngine;
using test::startRefusal;
using test::TempDir;
using namespace std::chrono_literals;

constexpr double kFrameS = 1.0 / 30;
constexpr const char* kLastWeek = "last week's show, which nothing may touch";

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> namesIn(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The last report of that recording, sent alone when it was removed.
std::optional<Json> finalStats(const RecordingEngine& engine, const std::string& id) {
  const auto alone = engine.stats(id, true);
  if (alone.empty()) return std::nullopt;
  const std::string state = alone.back()["state"];
  if (state != "stopped" && state != "error") return std::nullopt;
  return alone.back();
}

// The last state event of that recording.
Json lastStateEvent(const RecordingEngine& engine, const std::string& id) {
  Json last;
  for (const Json& data : engine.engine->events("recording.stateChanged")) {
    if (data["recordingId"] == id) last = data;
  }
  return last;
}

// Pictures the counters say the file holds.
int64_t countedPictures(const Json& stats) {
  return stats["videoFrames"].get<int64_t>() + stats["duplicatedFrames"].get<int64_t>() -
         stats["rateDroppedFrames"].get<int64_t>();
}

TEST(RecordingFiles, GoesOnInTheFirstFreeNamesWithoutAGapAndListsEveryFile) {
  RecordingEngine::Options options;
  // Each file reserves index space for 3 s of recording.
  options.env["TOLVAN_ENGINE_TEST_RESERVED_SECONDS"] = "3";
  RecordingEngine engine(options);
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::string path = dir.file("show.mp4");
  const std::string taken = dir.file("show-2.mp4");
  writeFile(taken, kLastWeek);
  const Json expected = {path, dir.file("show-3.mp4"), dir.file("show-4.mp4")};

  const Json answer = engine.start("r1", {{"path", path}, {"videoBitrateKbps", 1000}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["result"]["files"], Json::array({path}));
  ASSERT_TRUE(engine.waitForState("r1", "recording"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto ticks = engine.stats("r1");
        return !ticks.empty() && ticks.back()["files"].size() >= 3;
      },
      60s));
  // Each report lists the files begun so far, in order, none skipped.
  size_t listed = 0;
  for (const Json& tick : engine.stats("r1")) {
    const Json& files = tick["files"];
    ASSERT_GE(files.size(), std::max<size_t>(listed, 1)) << tick.dump();
    ASSERT_LE(files.size(), expected.size()) << tick.dump();
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i], expected[i]) << tick.dump();
    listed = files.size();
  }
  const Json state = engine.engine->call("recording.getState")["result"]["recordings"];
  ASSERT_EQ(state.size(), 1u) << state.dump();
  EXPECT_EQ(state[0]["files"], expected);
  const Json diagnostics =
      engine.engine->call("diagnostics.get")["result"]["recordings"]["recordings"];
  ASSERT_EQ(diagnostics.size(), 1u) << diagnostics.dump();
  EXPECT_EQ(diagnostics[0]["files"], expected);

  engine.control("recording.stop", "r1");
  ASSERT_TRUE(engine.waitForState("r1", "stopped"));
  EXPECT_EQ(lastStateEvent(engine, "r1")["files"], expected);
  std::optional<Json> last;
  ASSERT_TRUE(eventually([&] { return (last = finalStats(engine, "r1")).has_value(); }));
  EXPECT_EQ((*last)["files"], expected);
  EXPECT_EQ(readFile(taken), kLastWeek);

  // Together the files hold every picture recorded, each beginning where the
  // last ended: no time is lost at the joins.
  size_t pictures = 0;
  uint64_t firstPicture = 0;
  double seconds = 0;
  for (const Json& file : expected) {
    const test::MediaInfo info = test::discover(file);
    ASSERT_TRUE(info.ok) << file << "\n" << info.output;
    EXPECT_EQ(info.video.size(), 1u) << info.output;
    EXPECT_EQ(info.audio.size(), 1u) << info.output;
    seconds += info.durationS;
    const std::vector<uint64_t> times = test::videoTimestamps(file);
    ASSERT_FALSE(times.empty()) << file;
    // Each file begins as the first one does (the encoder's reordering
    // delay), none later.
    if (pictures == 0) firstPicture = times.front();
    EXPECT_NEAR(static_cast<double>(times.front()), static_cast<double>(firstPicture),
                kFrameS * 1e9 / 2)
        << file << " begins late";
    pictures += times.size();
  }
  // Within 2; fewer by at most the pictures lost after the frame-rate
  // element, which "droppedFrames" counts among others.
  const int64_t counted = countedPictures(*last);
  EXPECT_LE(static_cast<int64_t>(pictures), counted + 2) << last->dump();
  EXPECT_GE(static_cast<int64_t>(pictures), counted - 2 - (*last)["droppedFrames"].get<int64_t>())
      << last->dump();
  EXPECT_NEAR(seconds, (*last)["durationMs"].get<double>() / 1000 + kFrameS, 3 * kFrameS);
  EXPECT_EQ(engine.shutdown(), 0);
}

// Makes a folder refuse new files, also to root (by the immutable flag);
// false when this machine allows neither.
bool makeUnwritable(const std::string& folder) {
  ::chmod(folder.c_str(), 0555);
  if (::access(folder.c_str(), W_OK) != 0) return true;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
  return ::access(folder.c_str(), W_OK) != 0;
}

void makeWritable(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  ::chmod(folder.c_str(), 0755);
}

struct FailedStart {
  const char* name;
  std::vector<std::string> without;  // plugins left out of the registry
  bool unwritableFolder;
  const char* code;
  const char* message;  // how the message begins; "@" stands for the path
};

class FailedStarts : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedStarts, LeaveAFileAlreadyAtThePathAsItWas) {
  const FailedStart& c = GetParam();
  RecordingEngine::Options options;
  options.profile = std::string("recording-") + c.name;
  options.plugins = test::recordingPlugins(c.without);
  RecordingEngine engine(options);
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::string path = dir.file("show.mp4");
  writeFile(path, kLastWeek);
  if (c.unwritableFolder && !makeUnwritable(dir.path())) {
    GTEST_SKIP() << "this machine lets everything write into " << dir.path();
  }
  const Json refusal = startRefusal(engine.start("r1", {{"path", path}}));
  if (c.unwritableFolder) makeWritable(dir.path());
  EXPECT_EQ(refusal["code"], c.code) << refusal.dump();
  std::string message = c.message;
  if (const size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, path);
  EXPECT_EQ(refusal.value("message", "").rfind(message, 0), 0u) << refusal.dump();
  EXPECT_EQ(readFile(path), kLastWeek);
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"show.mp4"});
  EXPECT_EQ(engine.engine->call("recording.getState")["result"]["recordings"], Json::array());
  EXPECT_EQ(engine.shutdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailedStarts,
    ::testing::Values(
        FailedStart{"NoMuxer", {"isomp4"}, false, "NOT_FOUND",
                    "The mp4 muxer (mp4mux) isn't installed"},
        FailedStart{"NoVideoEncoder", {"x264"}, false, "NOT_FOUND",
                    "No working H.264 encoder for 320x180 on this PC"},
        // The graph is built past its file before the missing element stops it.
        FailedStart{"NoAacParser", {"audioparsers"}, false, "PIPELINE_START_FAILED",
                    "x264enc: GStreamer element 'aacparse' is not available"},
        FailedStart{"UnwritableFolder", {}, true, "PIPELINE_START_FAILED",
                    "Couldn't write to @: "}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kSoundHold = "TOLVAN_ENGINE_TEST_SOUND_HOLD_MS";
constexpr const char* kMuxerHold = "TOLVAN_ENGINE_TEST_MUXER_HOLD_MS";

struct EarlyEnd {
  const char* name;
  const char* container;
  bool shutdown;  // cut by the engine's shutdown, else stopped
  // With this test hold of the engine set, ended once the first picture is
  // encoded; without one, right after the start answered.
  const char* hold = nullptr;
  const char* holdMs = nullptr;
  bool keepsFile = false;  // a file with its pictures must be left
};

class EarlyEnds : public ::testing::TestWithParam<EarlyEnd> {};

// Ended early: the final event says whether a file is left, and one that is
// left plays.
TEST_P(EarlyEnds, LeaveNoFileOrOneThatPlays) {
  const EarlyEnd& c = GetParam();
  RecordingEngine::Options options;
  if (c.hold) options.env[c.hold] = c.holdMs;
  RecordingEngine engine(options);
  ASSERT_TRUE(engine.ready());
  TempDir dir;
  const std::string path = dir.file(std::string("early.") + c.container);
  const Json answer = engine.start("r1", {{"path", path}, {"container", c.container}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  if (c.hold) {
    ASSERT_TRUE(engine.waitForState("r1", "recording")) << engine.history("r1");
  }
  if (c.shutdown) {
    engine.engine->request("engine.shutdown");
    ASSERT_EQ(engine.engine->waitForExit(30s), 0);
  } else {
    engine.engine->request("recording.stop", {{"recordingId", "r1"}});
    std::optional<Json> last;
    ASSERT_TRUE(eventually([&] { return (last = finalStats(engine, "r1")).has_value(); }, 30s));
    EXPECT_EQ((*last)["files"], lastStateEvent(engine, "r1")["files"]);
  }
  const Json final = lastStateEvent(engine, "r1");
  ASSERT_TRUE(final["state"] == "stopped" || final["state"] == "error") << final.dump();
  if (c.keepsFile) {
    ASSERT_FALSE(final["files"].empty()) << final.dump();
  }
  if (final["files"].empty()) {
    EXPECT_TRUE(namesIn(dir).empty()) << "the final event lists no file";
  } else {
    EXPECT_EQ(final["files"], Json::array({path}));
    EXPECT_EQ(namesIn(dir), std::set<std::string>{std::string("early.") + c.container});
    const test::MediaInfo info = test::discover(path);
    ASSERT_TRUE(info.ok) << final.dump() << "\n" << info.output << engine.history("r1");
    EXPECT_EQ(info.video.size(), 1u) << info.output;
  }
  if (!c.shutdown) {
    EXPECT_EQ(engine.shutdown(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, EarlyEnds,
                         ::testing::Values(
                             EarlyEnd{"StoppedMp4", "mp4", false},
                             EarlyEnd{"StoppedMkv", "mkv", false},
                             EarlyEnd{"CutByShutdownMp4", "mp4", true},
                             // Pictures, but no sound yet: an MP4 or MOV file
                             // whose sound track lists no sample doesn't play.
                             EarlyEnd{"StoppedMp4BeforeAnySound", "mp4", false, kSoundHold,
                                      "60000", true},
                             EarlyEnd{"StoppedMovBeforeAnySound", "mov", false, kSoundHold,
                                      "60000", true},
                             EarlyEnd{"CutByShutdownMp4BeforeAnySound", "mp4", true, kSoundHold,
                                      "60000", true},
                             // The end reaches the muxer only after the
                             // shutdown gave up waiting for it.
                             EarlyEnd{"CutByShutdownMp4WhileTheMuxerIsHeld", "mp4", true,
                                      kMuxerHold, "10000"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan

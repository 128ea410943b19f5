// Shared graphics through the real engine binary (lean profile, "cpu"
// composition), the test writing the frames files as the app does. Each
// case runs an engine of its own; ctest runs them in parallel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineCalls.h"
#include "support/EngineProcess.h"
#include "support/FrameFileWriter.h"
#include "support/TempDir.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using test::eventually;
using test::FrameFileWriter;
using test::FrameHeader;
using namespace std::chrono_literals;

// Only the size and the layout are set here; the header's other fields keep their defaults, and
// the cases that care about the sequence set it on the writer.
FrameHeader picture(uint32_t width, uint32_t height) {
  FrameHeader header;
  header.width = width;
  header.height = height;
  header.layout = 2;
  return header;
}

// Starts a fresh engine for each case and wraps its calls. Most cases work on one graphic with the
// id "g", which addG and writeAndWait have built in, so those two don't serve a second input.
class SharedGraphics : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.env["TOLVAN_ENGINE_COMPOSITION"] = "cpu";
    engine_ = test::startedEngine(std::move(options));
    // A fatal failure in SetUp keeps the test body from running, so the helpers dereference
    // engine_ without a check.
    ASSERT_NE(engine_, nullptr);
  }
  Json ok(const std::string& command, Json params = Json::object()) {
    return test::okResult(*engine_, command, std::move(params));
  }
  Json error(const std::string& command, Json params) {
    return test::errorOf(*engine_, command, std::move(params));
  }
  Json inputReport(const std::string& id) { return test::inputEntry(*engine_, id); }
  bool waitForState(const std::string& id, const std::string& state) {
    return test::waitForInputState(*engine_, id, state, 30s);
  }
  // Gives 0 while the report has no "sharedFrames" object or the key is absent, so it can be
  // polled before the first picture has come.
  uint64_t sharedCounter(const std::string& id, const std::string& key) {
    const Json shared = inputReport(id)["sharedFrames"];
    return shared.is_object() ? shared.value(key, uint64_t{0}) : 0;
  }
  // Writes one frame and waits until the engine has read it.
  void writeAndWait(FrameFileWriter& writer, const FrameHeader& header, uint8_t shade) {
    // The count is taken before the write. Taken after it, a quick engine might have counted the
    // frame already, and the wait would run out with nothing more to come.
    const uint64_t before = sharedCounter("g", "frames");
    writer.writeSolid(header, shade, shade, shade, 255);
    EXPECT_TRUE(eventually([&] { return sharedCounter("g", "frames") > before; }, 10s));
  }
  void addG(const std::string& path) {
    EXPECT_EQ(ok("input.addShared", {{"inputId", "g"}, {"path", path}, {"name", "Lower third"}}),
              Json({{"inputId", "g"}}));
  }

  // Members are destroyed in reverse order, so the engine goes before the directory whose files it
  // reads.
  test::TempDir dir_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(SharedGraphics, WaitsForItsFileWithoutFailingThenGoesLiveOnTheFirstPicture) {
  const std::string path = dir_.file("lower-third.sfrm");
  addG(path);
  EXPECT_TRUE(engine_->waitForLog("Graphic g (Lower third) from " + path).has_value());
  // Past the 15 s that fail any other input without a picture.
  std::this_thread::sleep_for(17s);
  EXPECT_EQ(inputReport("g")["state"], "starting");
  // The report above shows one moment only; the recorded events also show an error the input
  // passed through and left.
  for (const Json& change : engine_->events("input.stateChanged")) {
    EXPECT_NE(change.value("state", ""), "error") << change.dump();
  }

  FrameFileWriter writer(path);
  writer.writeSolid(picture(320, 180), 10, 20, 30, 255);
  ASSERT_TRUE(waitForState("g", "live"));
  const Json report = inputReport("g");
  EXPECT_EQ(report["kind"], "graphic");
  EXPECT_EQ(report["decoder"], "graphics");
  EXPECT_EQ(report["sharedFrames"]["width"], 320);
  EXPECT_EQ(report["sharedFrames"]["height"], 180);
  EXPECT_GE(report["sharedFrames"]["frames"], 1);
  EXPECT_TRUE(report["gpuFrames"].is_null());
}

TEST_F(SharedGraphics, CountsMissedFramesAndSkipsPicturesBeingWritten) {
  const std::string path = dir_.file("frames");
  FrameFileWriter writer(path);
  const FrameHeader header = picture(64, 32);
  // Set before the input is added, so 4 is the sequence the first step is counted from.
  writer.nextSequence(4);
  writer.writeSolid(header, 1, 1, 1, 255);
  addG(path);
  ASSERT_TRUE(waitForState("g", "live"));
  struct Step {
    uint64_t sequence;
    uint64_t missed;  // added by this frame
  };
  // Whole frames lie two sequence numbers apart. From 4 to 10 skips 6 and 8, so 2 are missed; 10
  // to 16 skips 12 and 14; 16 to 18 skips none. Going back from 18 to 12 adds nothing, and the
  // frame is still read.
  for (const Step& step : std::vector<Step>{{10, 2}, {16, 2}, {18, 0}, {12, 0}}) {
    const uint64_t missed = sharedCounter("g", "missed");
    writer.nextSequence(step.sequence);
    // Each frame must be read before the next is written; one overwritten unread would change the
    // gap that the following step measures.
    writeAndWait(writer, header, static_cast<uint8_t>(step.sequence));
    EXPECT_EQ(sharedCounter("g", "missed") - missed, step.missed) << step.sequence;
  }
  const uint64_t frames = sharedCounter("g", "frames");
  // 13 differs from the last sequence, 12, so the count staying still shows that a change alone
  // isn't enough for a read.
  writer.setSequence(13);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sharedCounter("g", "frames"), frames) << "an odd sequence is a frame being written";
}

TEST_F(SharedGraphics, RefusesTheGraphicsCardAndReTargetsOnlyASharedGraphic) {
  const std::string path = dir_.file("first");
  addG(path);
  ok("input.addTestSignal", {{"inputId", "a"}, {"width", 320}, {"height", 180}});
  // "g" exists and "new" doesn't, yet both get the same answer: the refusal of the graphics card
  // comes ahead of "already exists".
  for (const char* id : {"g", "new"}) {
    const Json refused = error("input.addShared", {{"inputId", id}, {"path", path}, {"gpu", true}});
    EXPECT_EQ(refused["code"], "UNSUPPORTED") << id;
    EXPECT_EQ(refused["message"], "Graphics on the graphics card aren't supported on this platform");
  }
  const std::string second = dir_.file("second");
  FrameFileWriter writer(second);
  writer.writeSolid(picture(32, 32), 5, 5, 5, 255);
  ok("input.addShared",
     {{"inputId", "g"}, {"path", second}, {"name", "Lower third"}, {"replace", true}});
  EXPECT_TRUE(engine_->waitForLog("Graphic g (Lower third) now from " + second).has_value());
  EXPECT_TRUE(engine_->waitForLog("Input g: its frames come another way").has_value());
  EXPECT_TRUE(waitForState("g", "live"));
  // Nothing was ever written to the first path, so a width of 32 can only come from the second
  // file.
  EXPECT_EQ(inputReport("g")["sharedFrames"]["width"], 32);

  // "replace" doesn't help here, since the id belongs to a test signal, which has to stay as it
  // was.
  const Json taken = error("input.addShared", {{"inputId", "a"}, {"path", path}, {"replace", true}});
  EXPECT_EQ(taken["code"], "BAD_REQUEST");
  EXPECT_EQ(taken["message"], "Input a already exists");
  EXPECT_EQ(inputReport("a")["kind"], "testSignal");
  EXPECT_EQ(error("input.addShared", {{"inputId", "g"}, {"path", path}})["message"],
            "Input g already exists");
}

TEST_F(SharedGraphics, AnswersGraphicsFramesAsNotTaken) {
  addG(dir_.file("frames"));
  // Zero is refused although it is a decimal number, and so is a trailing space; the leading space
  // in " 77" below is accepted.
  for (const char* handle : {"0", "abc", "12 "}) {
    const Json refused =
        error("graphics.frame", {{"inputId", "g"}, {"handle", handle}, {"seq", 1}});
    EXPECT_EQ(refused["code"], "BAD_REQUEST") << handle;
    EXPECT_EQ(refused["message"], "handle must be a decimal number") << handle;
  }
  struct Case {
    const char* inputId;
    Json timeUs;
  };
  // The time doesn't alter the answer, whether negative, huge, text, ordinary or left out (the
  // null). Nor does it matter that "g" exists and "nobody" doesn't.
  const std::vector<Case> cases = {
      {"g", -3}, {"g", 1e300}, {"g", "soon"}, {"g", 1500}, {"nobody", nullptr},
  };
  for (const Case& c : cases) {
    // The sequence is sent as a floating-point number, 2^53 - 1, which a double still holds
    // exactly.
    Json params = {{"inputId", c.inputId}, {"handle", " 77"}, {"seq", 9007199254740991.0},
                   {"pid", 42}, {"width", 64}, {"height", 64}};
    if (!c.timeUs.is_null()) params["timeUs"] = c.timeUs;
    const Json answer = ok("graphics.frame", params);
    EXPECT_EQ(answer, Json({{"inputId", c.inputId},
                            {"seq", 9007199254740991u},
                            {"taken", false},
                            {"reason", std::string("No graphic ") + c.inputId + " on the graphics card"},
                            {"fallback", false}}))
        << answer.dump();
    // Needed beside the comparison above, because JSON numbers of different types compare equal by
    // value: a sequence sent back as a double would pass there.
    EXPECT_TRUE(answer["seq"].is_number_unsigned());
  }
}

TEST_F(SharedGraphics, KeepsItsLastPictureWhenTheFileGoesAndTakesANewFile) {
  const std::string path = dir_.file("frames");
  // Held by pointer so that a second writer can take its place on the same path later in the test.
  auto writer = std::make_unique<FrameFileWriter>(path);
  writer->writeSolid(picture(64, 64), 40, 40, 40, 255);
  addG(path);
  ASSERT_TRUE(waitForState("g", "live"));
  std::remove(path.c_str());
  // The input's own "frames" goes up with repeated pictures too, unlike the count in
  // "sharedFrames", which the rest of the test uses for pictures read from the file.
  const uint64_t delivered = inputReport("g")["frames"];
  const auto removedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const Json report = inputReport("g");
  // Measured rather than taken as 2 s, since the sleep and the report may run over. At 2.1 s the
  // product 10.5 is cut to 10, which allows 7 to 13 repeats. The sleep keeps it at 10 or more, so
  // taking off 3 can't wrap below zero.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - removedAt).count();
  EXPECT_EQ(report["state"], "live");
  const uint64_t repeats = report["frames"].get<uint64_t>() - delivered;
  // Every 200 ms: about 5 a second.
  EXPECT_GE(repeats, static_cast<uint64_t>(seconds * 5) - 3);
  EXPECT_LE(repeats, static_cast<uint64_t>(seconds * 5) + 3);

  // The app writing on into a new file.
  writer = std::make_unique<FrameFileWriter>(path);
  // One picture has been read so far, so the count must carry on past it: a counter begun again at
  // 1 for the new file would not pass.
  const uint64_t frames = sharedCounter("g", "frames");
  writer->nextSequence(100);
  writer->writeSolid(picture(64, 64), 90, 90, 90, 255);
  EXPECT_TRUE(eventually([&] { return sharedCounter("g", "frames") > frames; }, 10s));
  EXPECT_EQ(inputReport("g")["state"], "live");
}

}  // namespace
}  // namespace tolvan

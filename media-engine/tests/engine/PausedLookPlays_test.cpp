// A look set on a paused file, then a play, through the real binary, in each
// container: the counted clip (each picture carries its number) paused on
// picture 60 on Program, turned half round by input.setLook. The turned
// picture still tells its number: its upper half is the old lower half
// mirrored, so it reads as the number's bits reversed and inverted, and
// reading that again gives the number back. Once the turned 60 shows, a play
// goes on from it: the next picture is 61, turned too, and every later one
// is turned and in order. Redrawn by a seek to where it stood, a paused file
// could land a picture early or late, or play on from the picture it
// first stood on with the old look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/CuedFile.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::CountedPicture;
using test::kCueFrame;
using test::kCueMs;
using test::steadyNsNow;
using test::turnedReading;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// The input's own pictures are read, each as it was handed over: Program,
// drawing whatever came last at each of its frames, shows one twice and
// skips the next now and then.
class PausedLookPlays : public test::CuedFile, public ::testing::WithParamInterface<const char*> {
 protected:
  // Readings as picture numbers, as if every picture were turned.
  static std::string turnedNumbers(const std::vector<CountedPicture>& pictures, size_t most) {
    std::string text;
    for (size_t i = 0; i < pictures.size() && i < most; ++i) {
      text += std::to_string(turnedReading(pictures[i].number)) + " ";
    }
    return text;
  }
};

TEST_P(PausedLookPlays, APlayGoesOnFromThePausedPictureWithItsNewLook) {
  addCued(GetParam(), {{"paused", true}}, {{{"positionMs", kCueMs}, {"paused", true}}});
  ok("production.setProgram", {{"inputId", "f"}});
  ASSERT_TRUE(reaches("f", "live"));
  const auto showing = [this](int reading) {
    return test::eventually(
        [&] {
          const std::vector<CountedPicture> all = pictures();
          return !all.empty() && all.back().number == reading;
        },
        20s * test::kSanitizerSlowdown);
  };
  ASSERT_TRUE(showing(kCueFrame)) << "paused on the cued picture: " << numbers(pictures(), 10);

  ok("input.setLook", {{"inputId", "f"}, {"rotation", 180}});
  ASSERT_TRUE(showing(turnedReading(kCueFrame)))
      << "the paused picture, turned: " << numbers(pictures(), 20);

  const int64_t asked = control({{"paused", false}});
  const std::vector<CountedPicture> after = picturesAfter(asked, 12);
  std::vector<CountedPicture> moved;
  for (const CountedPicture& picture : after) {
    if (picture.number != turnedReading(kCueFrame)) moved.push_back(picture);
  }
  ASSERT_FALSE(moved.empty()) << "it plays: " << numbers(after, 12);
  EXPECT_EQ(turnedReading(moved.front().number), kCueFrame + 1)
      << "the next picture, turned; read as turned: " << turnedNumbers(after, 12)
      << "; as read: " << numbers(after, 12);
  int previous = kCueFrame;
  for (const CountedPicture& picture : moved) {
    const int number = turnedReading(picture.number);
    EXPECT_TRUE(number > previous && number <= previous + 2)
        << "every picture turned and in order; read as turned: " << turnedNumbers(after, 12)
        << "; as read: " << numbers(after, 12);
    previous = number;
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, PausedLookPlays,
                         ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

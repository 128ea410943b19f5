// A file cued through the real engine binary (lean registry with the file
// plugins, "cpu" composition): the counted clip (its pictures carry their
// frame numbers, support/CountedFrames.h), added with its JPEG frame surface
// and its playback requests written before any answer is read, and the
// pictures the surface sent, each stamped with the time it was handed over.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/TimedActions.h"
#include "engine/CountedPictures.h"
#include "engine/FileEngine.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"

namespace tolvan::test {

using namespace std::chrono_literals;

constexpr double kFrameMs = 1000.0 / kCountedFps;
constexpr int64_t kFrameNs = 1'000'000'000 / kCountedFps;
constexpr int64_t kCueMs = 2000;
constexpr int kCueFrame = 60;
// How far past the cued picture the first one received may lie, and how far
// from its time the cued picture may move. The frame surface, asked for with
// the file, encodes its first picture slowly and keeps only the newest one
// waiting meanwhile: where the file's pictures run from the start, as after
// a seek, it may drop the first two on a busy machine, and up to fifteen
// (half a second) where the machine is busy beyond its cores and the file
// takes 3 s to open. A sanitized engine decodes so slowly that a file starts
// late and catches up in a burst, of which its surface sends only what it
// can encode. Nothing before the cue may be shown in any case, and the run
// still tells the cue's picture from the file's start and from an earlier
// cue's 120; the position test judges where a seek lands, with a surface
// that runs already.
constexpr int kWarmSlack = kSanitizerSlowdown == 1 ? 1 : 8;
constexpr int kColdSlack = 20;
constexpr int64_t kTimeSlackNs = 2 * kFrameNs * kSanitizerSlowdown;

class CuedFile : public FileEngine {
 protected:
  // Adds the counted clip in `container` as "f" with `settings`, its frame
  // surface and the playback requests `cues`, written in that order before
  // any answer is read; returns when the last cue was sent.
  int64_t addCued(const std::string& container, Json settings, std::vector<Json> cues) {
    settings["inputId"] = "f";
    settings["path"] = countedClip(container);
    Json surface = {{"surfaceId", "counted"}, {"source", surfaceSource_},
                    {"port", listener_.port()}, {"token", "tok"},
                    {"width", kCountedWidth}, {"height", kCountedHeight},
                    {"fps", 60}, {"quality", 90}};
    if (surfaceSource_ == "input") surface["sourceId"] = "f";
    std::vector<std::string> ids;
    ids.push_back(engine->request("input.addFile", settings));
    ids.push_back(engine->request("surface.frames", surface));
    int64_t sent = 0;
    for (Json& cue : cues) {
      cue["inputId"] = "f";
      sent = steadyNsNow();
      ids.push_back(engine->request("input.setPlayback", cue));
    }
    lastCueId_ = ids.back();
    for (const std::string& id : ids) {
      const auto answer = engine->waitForResponse(id, 30s);
      EXPECT_TRUE(answer && (*answer)["success"] == true) << (answer ? answer->dump() : id);
    }
    return sent;
  }

  // "input.setPlayback" of "f" with `params`, answered; when it was sent.
  int64_t control(Json params) {
    params["inputId"] = "f";
    const int64_t sent = steadyNsNow();
    ok("input.setPlayback", params);
    return sent;
  }

  std::vector<CountedPicture> pictures() const {
    int unreadable = 0;
    std::vector<CountedPicture> found = reader_.read(unreadable);
    // Program is black until the input comes.
    if (surfaceSource_ == "input") {
      EXPECT_EQ(unreadable, 0) << "every picture tells its number";
    }
    return found;
  }

  // The pictures handed over after `fromNs`, once there are `count` of them.
  std::vector<CountedPicture> picturesAfter(int64_t fromNs, size_t count) const {
    std::vector<CountedPicture> after;
    eventually(
        [&] {
          after.clear();
          for (const CountedPicture& picture : pictures()) {
            if (picture.atNs > fromNs) after.push_back(picture);
          }
          return after.size() >= count;
        },
        // A sanitized engine's timed start is cued as many times further ahead.
        20s * kSanitizerSlowdown);
    EXPECT_GE(after.size(), count) << "pictures after the request";
    return after;
  }

  // Every position "f" reported from the report the last cue made (just
  // before its answer) on: the first is the cue's, and none lies before it.
  void expectReportsFromTheCue() const {
    std::vector<int64_t> positions;
    const std::vector<Json> messages = engine->messages();
    auto isReport = [](const Json& message) {
      return message.value("event", "") == "input.playback" && message["data"]["inputId"] == "f";
    };
    size_t from = 0;
    while (from < messages.size() && messages[from].value("id", "") != lastCueId_) ++from;
    ASSERT_LT(from, messages.size()) << "the last cue's answer";
    while (from > 0 && !isReport(messages[from])) --from;
    for (size_t i = from; i < messages.size(); ++i) {
      const Json& message = messages[i];
      if (!isReport(message)) continue;
      const Json& position = message["data"]["positionMs"];
      if (position.is_number()) positions.push_back(position.get<int64_t>());
    }
    ASSERT_FALSE(positions.empty()) << "the input reports where it stands";
    std::string all;
    for (const int64_t position : positions) all += std::to_string(position) + " ";
    EXPECT_NEAR(static_cast<double>(positions.front()), kCueMs, kFrameMs)
        << "the first report; all: " << all;
    EXPECT_GE(static_cast<double>(*std::min_element(positions.begin(), positions.end())),
              kCueMs - kFrameMs)
        << "every report after the cue: " << all;
  }

  // The first of `after` is the cued picture, up to `slack` past it, and
  // none after it goes back before it.
  static void expectRunFromTheCue(const std::vector<CountedPicture>& after, const char* what,
                                  int slack) {
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front().number, kCueFrame - 1)
        << "the first picture " << what << "; the first ten: " << numbers(after, 10);
    EXPECT_LE(after.front().number, kCueFrame + slack)
        << "the first picture " << what << "; the first ten: " << numbers(after, 10);
    const auto early = std::count_if(after.begin(), after.end(), [](const CountedPicture& p) {
      return p.number < kCueFrame - 1;
    });
    EXPECT_EQ(early, 0) << "pictures before the cue's " << what << " of " << after.size() << ": "
                        << numbers(after, 10);
  }

  // "number@ms" of the first `most` pictures, each at its time from the
  // first's.
  static std::string numbers(const std::vector<CountedPicture>& pictures, size_t most) {
    std::string text;
    for (size_t i = 0; i < pictures.size() && i < most; ++i) {
      text += std::to_string(pictures[i].number) + "@" +
              std::to_string((pictures[i].atNs - pictures[0].atNs) / 1'000'000) + " ";
    }
    return text;
  }

  TestListener listener_;
  mutable CountedPictureReader reader_{listener_};
  std::string lastCueId_;
  // Whose pictures the surface sends: the input's own, or Program's.
  std::string surfaceSource_ = "input";
};


}  // namespace tolvan::test

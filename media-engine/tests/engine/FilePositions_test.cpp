// Where a playing file says it stands, through the real engine binary (lean
// registry with the file plugins, "cpu" composition): every position it
// reports, in its "input.playback" events and in "production.getState", is
// the time of the picture its input hands over at that moment, within a
// frame, while it plays, after a seek and after a loop; and its seek lands
// on the picture asked for, within one. The clip's sound
// starts half a second after its picture, as in many recordings: a sink's
// position query stood half a second ahead of the picture there.
//
// The clip's pictures carry their frame numbers (support/CountedFrames.h).
// The input's JPEG frame surface sends each picture with the clock time it
// was handed over at, on the monotonic clock this process reads as its
// steady clock. A report is judged against the span in which the engine
// made it: an answer between its request's sending and its arrival; an event
// between the sending of the last request answered before it (the engine
// writes its lines in order) and its own arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/CountedPictures.h"
#include "engine/FileEngine.h"
#include "support/GStreamerEnvironment.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using test::FileEngine;
using test::TestListener;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr double kFrameMs = 1000.0 / test::kCountedFps;
constexpr int kSeekFrame = 120;  // 4 s into the 6 s clip
constexpr int64_t kSeekMs = 4000;

using test::steadyNsOf;
// A picture the input handed over: when, and its frame number.
using Picture = test::CountedPicture;

// A position the engine reported, and the span in which it took it.
struct Report {
  int64_t positionMs = 0;
  int64_t earliestNs = 0;
  int64_t latestNs = 0;
  bool event = false;
  std::string text;
};

// The pictures in runs of consecutive frame numbers: within a run, the
// picture shown at a moment is the last one handed over before it. A run
// ends where a number is skipped (a loop, or a picture the surface dropped)
// and at the seek, whose run starts once the pictures near its target come:
// what comes between is neither the old position nor the new one.
struct Runs {
  std::vector<std::vector<Picture>> runs;
  size_t seekRun = 0;  // the first run at the seek's target; runs.size() when none
};

Runs runsOf(const std::vector<Picture>& pictures, int64_t seekNs) {
  Runs found;
  bool landing = false;
  bool seekSeen = false;
  for (const Picture& picture : pictures) {
    if (!seekSeen && picture.atNs >= seekNs) seekSeen = landing = true;
    if (landing) {
      // Two seconds of playing from the start never reach these numbers.
      if (picture.number < kSeekFrame - 1 || picture.number > kSeekFrame + 10) continue;
      landing = false;
      found.seekRun = found.runs.size();
      found.runs.emplace_back();
    } else if (found.runs.empty() || found.runs.back().back().number + 1 != picture.number) {
      found.runs.emplace_back();
    }
    found.runs.back().push_back(picture);
  }
  if (landing || !seekSeen) found.seekRun = found.runs.size();
  return found;
}

class FilePositions : public FileEngine {
 protected:
  // Plays the counted clip in `container` looping from its start for 2 s,
  // seeks 4 s in while it plays and plays on for 2 s past the loop, then
  // judges every report.
  void checkPositions(const std::string& container) {
    addFile("f", test::countedClip(container), {{"paused", true}, {"loop", true}});
    ASSERT_TRUE(reaches("f", "live"));
    TestListener listener;
    const Json answer = engine->call(
        "surface.frames",
        {{"surfaceId", "counted"}, {"source", "input"}, {"sourceId", "f"},
         {"port", listener.port()}, {"token", "tok"}, {"width", test::kCountedWidth},
         {"height", test::kCountedHeight}, {"fps", 60}, {"quality", 90}},
        30s);
    ASSERT_EQ(answer["success"], true) << answer.dump();

    const size_t from = engine->messageCount();
    // A paused file hands nothing over: the pictures come once it plays.
    control({{"inputId", "f"}, {"paused", false}});
    ASSERT_TRUE(test::waitForRecords(listener, 1));
    pollFor(listener, 2000ms);
    const int64_t seekNs = control({{"inputId", "f"}, {"positionMs", kSeekMs}});
    const int64_t soughtNs = answeredAt(seekNs);
    pollFor(listener, 4000ms);

    const std::vector<Picture> pictures = picturesOf(listener);
    ASSERT_GE(pictures.size(), 90u) << "half of 6 s of pictures at 30 a second";
    // The seek was made before it was answered: the first picture after
    // that is where it landed.
    const auto landed = std::find_if(pictures.begin(), pictures.end(),
                                     [soughtNs](const Picture& p) { return p.atNs > soughtNs; });
    ASSERT_NE(landed, pictures.end()) << "pictures after the seek";
    EXPECT_NEAR(landed->number, kSeekFrame, 1) << "the first picture after the seek to " << kSeekMs;
    judge(runsOf(pictures, seekNs), reportsFrom(from));
  }

 private:
  // "input.setPlayback" with `params`; when it was sent.
  int64_t control(const Json& params) {
    const int64_t sent = steadyNsOf(std::chrono::steady_clock::now());
    const std::string id = engine->request("input.setPlayback", params);
    sentAt_[id] = sent;
    const auto answer = engine->waitForResponse(id);
    EXPECT_TRUE(answer && (*answer)["success"] == true) << params.dump();
    return sent;
  }

  // When the answer to the request sent at `sentNs` arrived.
  int64_t answeredAt(int64_t sentNs) const {
    std::string id;
    for (const auto& [request, sent] : sentAt_) {
      if (sent == sentNs) id = request;
    }
    for (const test::EngineProcess::Arrival& arrival : engine->arrivals()) {
      if (arrival.message.value("type", "") == "response" && arrival.message.value("id", "") == id) {
        return steadyNsOf(arrival.at);
      }
    }
    ADD_FAILURE() << "no answer to " << id;
    return sentNs;
  }

  // Asks for the production state about once for each picture the surface
  // sends, for `span`.
  void pollFor(const TestListener& listener, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      const auto sent = std::chrono::steady_clock::now();
      const std::string id = engine->request("production.getState");
      sentAt_[id] = steadyNsOf(sent);
      ASSERT_TRUE(engine->waitForResponse(id));
      const size_t before = received_;
      ASSERT_TRUE(test::eventually(
          [&] {
            received_ += listener.receivedFrom(0, received_).size();
            return received_ > before;
          },
          5s))
          << "the surface sends pictures";
    }
  }

  std::vector<Picture> picturesOf(const TestListener& listener) const {
    int unreadable = 0;
    std::vector<Picture> pictures = test::countedPicturesOf(listener, unreadable);
    EXPECT_EQ(unreadable, 0) << "every picture tells its number";
    return pictures;
  }

  // The positions of "f" reported from message `from` on, each with the
  // span in which the engine took it.
  std::vector<Report> reportsFrom(size_t from) const {
    std::vector<Report> reports;
    std::optional<int64_t> lastAnsweredSend;
    const std::vector<test::EngineProcess::Arrival> arrivals = engine->arrivals();
    for (size_t i = from; i < arrivals.size(); ++i) {
      const Json& message = arrivals[i].message;
      const int64_t at = steadyNsOf(arrivals[i].at);
      if (message.value("type", "") == "response") {
        const auto sent = sentAt_.find(message.value("id", ""));
        if (sent == sentAt_.end()) continue;
        lastAnsweredSend = sent->second;
        if (!message["result"].contains("inputs")) continue;
        for (const Json& input : message["result"]["inputs"]) {
          const Json& position = input["playback"]["positionMs"];
          if (input["id"] == "f" && position.is_number()) {
            reports.push_back({position.get<int64_t>(), sent->second, at, false,
                               input["playback"].dump()});
          }
        }
      } else if (message.value("event", "") == "input.playback" && lastAnsweredSend) {
        const Json& data = message["data"];
        if (data["inputId"] == "f" && data["positionMs"].is_number()) {
          reports.push_back(
              {data["positionMs"].get<int64_t>(), *lastAnsweredSend, at, true, data.dump()});
        }
      }
    }
    return reports;
  }

  // Every report whose span lies inside one run, before its last picture,
  // names the time of a picture shown in that span within a frame: no
  // earlier than the one shown at its start less a frame, no later than the
  // one shown at its end plus a frame.
  void judge(const Runs& found, const std::vector<Report>& reports) {
    const std::vector<std::vector<Picture>>& runs = found.runs;
    const size_t seekRun = found.seekRun;
    ASSERT_LT(seekRun, runs.size()) << "the pictures near the seek's target came";
    // The loop: the first run after the seek's that starts below where the
    // one before it ended.
    size_t loopRun = seekRun + 1;
    while (loopRun < runs.size() &&
           runs[loopRun].front().number > runs[loopRun - 1].back().number) {
      ++loopRun;
    }
    ASSERT_LT(loopRun, runs.size()) << "the pictures start again after the seek's pass";

    const char* const phases[] = {"playing", "after the seek", "after the loop"};
    int events[3] = {0, 0, 0};
    int answers[3] = {0, 0, 0};
    for (const Report& report : reports) {
      for (size_t r = 0; r < runs.size(); ++r) {
        const std::vector<Picture>& run = runs[r];
        if (report.earliestNs < run.front().atNs || report.latestNs >= run.back().atNs) continue;
        // The last pictures handed over at or before each end of the span.
        size_t first = 0, last = 0;
        for (size_t i = 0; i < run.size(); ++i) {
          if (run[i].atNs <= report.earliestNs) first = i;
          if (run[i].atNs <= report.latestNs) last = i;
        }
        const int phase = r < seekRun ? 0 : r < loopRun ? 1 : 2;
        const double earliest = run[first].number * kFrameMs;
        const double latest = run[last].number * kFrameMs;
        std::ostringstream where;
        where << phases[phase] << ", " << (report.event ? "event " : "answer ") << report.text
              << " taken while pictures " << run[first].number << " to " << run[last].number
              << " were shown (" << static_cast<int64_t>(earliest) << " to "
              << static_cast<int64_t>(latest) << " ms)";
        // And a millisecond either way: positions are whole milliseconds.
        const auto position = static_cast<double>(report.positionMs);
        EXPECT_GE(position, earliest - kFrameMs - 1) << where.str();
        EXPECT_LE(position, latest + kFrameMs + 1) << where.str();
        ++(report.event ? events : answers)[phase];
        break;
      }
    }
    // Some of each kind were judged in each phase: about four events and
    // sixty answers come in its two seconds, and a busy machine's surface
    // drops a picture now and then, which leaves the reports around it out.
    for (int phase = 0; phase < 3; ++phase) {
      EXPECT_GE(events[phase], 1) << phases[phase];
      EXPECT_GE(answers[phase], 15) << phases[phase];
    }
  }

  std::map<std::string, int64_t> sentAt_;  // request id: when it was sent
  size_t received_ = 0;                     // bytes the surface sent so far
};

// MPEG-TS's demuxer stamps the pictures from the muxer's offset (125 ms in
// mpegtsmux's files) when it opens and after a seek, but from 0 after a seek
// to the start: its positions stood that far ahead of the picture in the
// first pass and after a seek.
TEST_F(FilePositions, APositionIsThePictureShownInMp4) { checkPositions("mp4"); }
TEST_F(FilePositions, APositionIsThePictureShownInMatroska) { checkPositions("mkv"); }
TEST_F(FilePositions, APositionIsThePictureShownInWebm) { checkPositions("webm"); }
TEST_F(FilePositions, APositionIsThePictureShownInMpegTs) { checkPositions("ts"); }

}  // namespace
}  // namespace tolvan

// An operator scrubbing and swapping a looping clip, through the real
// binary in each container: the toned counted clip looping a stretch just
// longer than what is kept of a short loop's pictures (every pass ends in
// the join's own seek of the next), on Program and in the mix, a test signal
// on Preview. For two minutes two threads send seeks just before the out
// point and to the in point every 10 to 40 ms, with the loop set again and
// pauses among them, a ping goes every 20 ms, and every 0.5 to 2 s the clip
// is removed (half the time just after a seek 2 ms before its out point,
// when a pass's end and a replay's start are near) or added again under the
// same id and put on Program. Every request is answered within a second,
// and rightly: a request for the clip while it is removed is refused with
// NOT_FOUND, any other succeeds. The engine lives on, logs no critical and
// no warning of GStreamer's tasks, and shuts down with exit code 0 within
// 5 s. A removal once left the join's replay task running on the freed
// element: the log flooded with criticals and the engine aborted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/FileEngine.h"
#include "engine/ScrubbingHand.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"
#include "support/TestMedia.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr auto kStorm = 120s;
constexpr auto kAnswered = std::chrono::milliseconds(1000 * test::kSanitizerSlowdown);
constexpr int64_t kInMs = 2000;
constexpr int64_t kOutMs = 2300;

class LoopRemovalStorm : public test::FileEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  struct Sent {
    Clock::time_point at;
    std::string command;
    // Whether the request names the clip while it is removed.
    bool refused = false;
  };

  // Sends under the one lock that also orders the removals and adds: what
  // a request names is what was there as it went on the wire.
  void send(const std::string& command, const Json& params) {
    std::lock_guard<std::mutex> lock(wire_);
    const bool refused = !present_ && params.value("inputId", "") == "f";
    const std::string id = engine->request(command, params);
    sent_[id] = {Clock::now(), command, refused};
  }

  void addClip() {
    std::lock_guard<std::mutex> lock(wire_);
    for (const auto& [command, params] :
         {std::pair<std::string, Json>{"input.addFile",
                                       {{"inputId", "f"}, {"path", test::tonedCountedClip(GetParam())},
                                        {"paused", false}, {"loop", true}, {"inMs", kInMs},
                                        {"outMs", kOutMs}}},
          {"production.setProgram", {{"inputId", "f"}}}}) {
      sent_[engine->request(command, params)] = {Clock::now(), command, false};
    }
    present_ = true;
  }

  void removeClip() {
    std::lock_guard<std::mutex> lock(wire_);
    sent_[engine->request("input.remove", {{"inputId", "f"}})] = {Clock::now(), "input.remove", false};
    present_ = false;
    ++removals_;
  }

  // One operator's hand: a request every 10 to 40 ms until `stop`.
  void scrub(unsigned seed, const std::atomic<bool>& stop) {
    test::scrubLoop(seed, stop, "f", kInMs, kOutMs,
                    [&](const Json& params) { send("input.setPlayback", params); });
  }

  // Removes the clip and adds it again, in turns, every 0.5 to 2 s.
  void swap(const std::atomic<bool>& stop) {
    std::mt19937 random(3);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 1501));
      if (stop) break;
      bool present = false;
      {
        std::lock_guard<std::mutex> lock(wire_);
        present = present_;
      }
      if (!present) {
        addClip();
        continue;
      }
      if (random() % 2 == 0) {
        // As a pass's end nears: its end, the join's own seek and the kept
        // sound's replay meet the removal.
        send("input.setPlayback", {{"inputId", "f"}, {"positionMs", kOutMs - 2}});
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 31));
      }
      removeClip();
    }
  }

  std::mutex wire_;
  bool present_ = false;  // wire_
  std::map<std::string, Sent> sent_;  // wire_
  int removals_ = 0;  // wire_
};

TEST_P(LoopRemovalStorm, EveryRequestIsAnsweredRightlyAndTheEngineShutsDown) {
  ok("input.addTestSignal", {{"inputId", "g"}, {"width", 320}, {"height", 180}});
  ok("production.setPreview", {{"inputId", "g"}});
  addClip();
  ASSERT_TRUE(reaches("f", "live"));
  ok("audio.addSource", {{"sourceId", "s"}, {"input", "f"}});

  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    while (!stop) {
      send("engine.ping", Json::object());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread left([&] { scrub(1, stop); });
  std::thread right([&] { scrub(2, stop); });
  std::thread swapper([&] { swap(stop); });
  std::this_thread::sleep_for(kStorm);
  stop = true;
  for (std::thread* thread : {&left, &right, &swapper, &pinger}) thread->join();

  // Every request answered in time, and rightly.
  std::map<std::string, test::EngineProcess::Arrival> answers;
  auto allAnswered = [&] {
    for (const auto& arrival : engine->arrivals()) {
      if (arrival.message.value("type", "") == "response") {
        answers.emplace(arrival.message.value("id", ""), arrival);
      }
    }
    std::lock_guard<std::mutex> lock(wire_);
    return std::all_of(sent_.begin(), sent_.end(),
                       [&](const auto& request) { return answers.count(request.first) > 0; });
  };
  test::eventually(allAnswered, kAnswered * 2);
  std::lock_guard<std::mutex> lock(wire_);
  int missing = 0;
  int late = 0;
  std::vector<std::string> wrong;
  auto slowest = Clock::duration::zero();
  for (const auto& [id, request] : sent_) {
    const auto found = answers.find(id);
    if (found == answers.end()) {
      ++missing;
      continue;
    }
    slowest = std::max(slowest, found->second.at - request.at);
    late += found->second.at - request.at > kAnswered;
    const Json& answer = found->second.message;
    const bool right = request.refused ? answer["error"].value("code", "") == "NOT_FOUND"
                                       : answer.value("success", false);
    if (!right && wrong.size() < 5) wrong.push_back(request.command + ": " + answer.dump());
  }
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("%s: %zu requests, %d removals, the slowest answered after %lld ms\n", GetParam(),
              sent_.size(), removals_, static_cast<long long>(slowestMs));
  EXPECT_GE(removals_, 40);
  EXPECT_EQ(missing, 0) << "of " << sent_.size() << " requests never answered";
  EXPECT_EQ(late, 0) << "of " << sent_.size() << " requests answered after " << kAnswered.count()
                     << " ms; the slowest after " << slowestMs << " ms";
  EXPECT_TRUE(wrong.empty()) << "wrong answers, the first: " << wrong.front();
  ASSERT_EQ(missing, 0) << "the engine stopped answering";

  const auto asked = Clock::now();
  engine->request("engine.shutdown");
  const auto status = engine->waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "it did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LE(Clock::now() - asked, 5s * test::kSanitizerSlowdown);

  std::vector<std::string> faults;
  int count = 0;
  for (const std::string& line : engine->rawStderr()) {
    const bool critical = line.find("CRITICAL") != std::string::npos;
    const bool task = line.find("WARNING") != std::string::npos &&
                      (line.find("task") != std::string::npos || line.find("Task") != std::string::npos);
    if (!critical && !task) continue;
    if (faults.size() < 3) faults.push_back(line);
    ++count;
  }
  EXPECT_EQ(count, 0) << "criticals or task warnings, the first: "
                      << (faults.empty() ? "" : faults.front());
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopRemovalStorm,
                         ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

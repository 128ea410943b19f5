// An operator scrubbing a looping clip, through the real binary in each
// container: the toned counted clip on Program and in the mix, looping a
// stretch just longer than what is kept of a short loop's pictures (every
// pass ends in the join's own seek of the next one) or a 2 s stretch. For a
// minute, two threads send seeks just before the out point and to the in
// point every 10 to 40 ms, with the loop set again and a pause and a play
// among them, beside a ping every 20 ms. Whatever order those seeks, the
// join's own next-pass seek, their flushes and the kept sound's replay meet
// in, every ping is answered within a second, the clip plays on afterwards,
// the engine shuts down with exit code 0 within 5 s and GLib logs no
// critical. An app's seek once met the join's own one and the engine stopped
// answering for good.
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

constexpr auto kStorm = 60s;
constexpr auto kAnswered = std::chrono::milliseconds(1000 * test::kSanitizerSlowdown);

struct Row {
  const char* container;
  int64_t inMs;
  int64_t outMs;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.container) + "_" +
         std::to_string(info.param.outMs - info.param.inMs) + "ms";
}

class LoopSeekStorm : public test::FileEngine, public ::testing::WithParamInterface<Row> {
 protected:
  // One operator's hand: a request every 10 to 40 ms until `stop`.
  void scrub(unsigned seed, const std::atomic<bool>& stop) {
    const Row row = GetParam();
    test::scrubLoop(seed, stop, "f", row.inMs, row.outMs,
                    [&](const Json& params) { engine->request("input.setPlayback", params); });
  }

  // How many times the reported position went back, from report `from` on.
  int wraps(size_t from) const {
    const std::vector<Json> all = reports("f");
    int count = 0;
    int64_t last = -1;
    for (size_t i = from; i < all.size(); ++i) {
      if (!all[i]["positionMs"].is_number()) continue;
      const int64_t position = all[i]["positionMs"].get<int64_t>();
      count += last >= 0 && position < last;
      last = position;
    }
    return count;
  }
};

TEST_P(LoopSeekStorm, EveryPingIsAnsweredAndTheLoopPlaysOnAndShutsDown) {
  const Row row = GetParam();
  addFile("f", test::tonedCountedClip(row.container),
          {{"paused", false}, {"loop", true}, {"inMs", row.inMs}, {"outMs", row.outMs}});
  ok("audio.addSource", {{"sourceId", "f"}, {"input", "f"}});
  ASSERT_TRUE(reaches("f", "live"));
  ok("production.setProgram", {{"inputId", "f"}});
  // A few passes first: the sound is kept and replayed from then on.
  ASSERT_TRUE(test::eventually([&] { return wraps(0) >= 3; }, 30s * test::kSanitizerSlowdown));

  std::atomic<bool> stop{false};
  std::mutex pingsMutex;
  std::map<std::string, Clock::time_point> pings;
  std::thread pinger([&] {
    while (!stop) {
      const auto sent = Clock::now();
      const std::string id = engine->request("engine.ping");
      {
        std::lock_guard<std::mutex> lock(pingsMutex);
        pings[id] = sent;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread left([&] { scrub(1, stop); });
  std::thread right([&] { scrub(2, stop); });
  std::this_thread::sleep_for(kStorm);
  stop = true;
  left.join();
  right.join();
  pinger.join();

  // Every ping answered, none later than the bound.
  std::map<std::string, Clock::time_point> answered;
  auto readAnswers = [&] {
    for (const auto& arrival : engine->arrivals()) {
      if (arrival.message.value("type", "") == "response") {
        answered[arrival.message.value("id", "")] = arrival.at;
      }
    }
    return std::all_of(pings.begin(), pings.end(),
                       [&](const auto& ping) { return answered.count(ping.first) > 0; });
  };
  test::eventually(readAnswers, kAnswered);
  int missing = 0;
  int late = 0;
  auto slowest = Clock::duration::zero();
  for (const auto& [id, sent] : pings) {
    const auto found = answered.find(id);
    if (found == answered.end()) {
      ++missing;
      continue;
    }
    slowest = std::max(slowest, found->second - sent);
    late += found->second - sent > kAnswered;
  }
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("%s: %zu pings, the slowest answered after %lld ms\n", rowName({row, 0}).c_str(),
              pings.size(), static_cast<long long>(slowestMs));
  EXPECT_EQ(missing, 0) << "of " << pings.size() << " pings never answered";
  EXPECT_EQ(late, 0) << "of " << pings.size() << " pings answered after "
                     << kAnswered.count() << " ms; the slowest after " << slowestMs << " ms";
  ASSERT_EQ(missing, 0) << "the engine stopped answering";

  // It plays on: from its in point, passing its out point again and again.
  const size_t from = reports("f").size();
  ok("input.setPlayback", {{"inputId", "f"}, {"paused", false}, {"loop", true},
                           {"positionMs", row.inMs}});
  EXPECT_TRUE(test::eventually([&] { return wraps(from) >= 2; }, 20s * test::kSanitizerSlowdown))
      << "it did not play on: " << (reports("f").empty() ? "" : reports("f").back().dump());
  EXPECT_EQ(entry("f")["state"], "live");

  const auto asked = Clock::now();
  engine->request("engine.shutdown");
  const auto status = engine->waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "it did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LE(Clock::now() - asked, 5s * test::kSanitizerSlowdown);

  std::vector<std::string> criticals;
  for (const std::string& line : engine->rawStderr()) {
    if (line.find("CRITICAL") != std::string::npos) criticals.push_back(line);
  }
  EXPECT_TRUE(criticals.empty()) << criticals.size() << " criticals, the first: "
                                  << (criticals.empty() ? "" : criticals.front());
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, LoopSeekStorm,
    ::testing::Values(Row{"mp4", 2000, 2300}, Row{"mkv", 2000, 2300}, Row{"webm", 2000, 2300},
                      Row{"ts", 2000, 2300}, Row{"mp4", 2000, 4000}, Row{"mkv", 2000, 4000},
                      Row{"webm", 2000, 4000}, Row{"ts", 2000, 4000}),
    rowName);

}  // namespace
}  // namespace tolvan

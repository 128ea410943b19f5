// A looping file's pass ends while its streaming threads are held, through
// the real binary in each container: a test tracer (passhold/) holds each
// stream's push of its last buffer of the first pass out of the file's join
// for kHoldMs (as if the chain after it had no room), so the pass ends with
// those pushes under way and its next pass's seek waits for them; the
// demuxer's thread, still playing the file on past the out point, may stand
// in a push too once the queue after it fills (in MPEG-TS it does; the
// other demuxers had put the rest of this short file into the decoder's
// queue by then). Requests are answered within kAnswered all through the
// hold, and the loop plays on once it ends.
// A looping file's next pass once was sought on the main loop, without a
// flush, and the engine stopped answering while the demuxer's thread waited.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/FileEngine.h"
#include "support/BuildPaths.h"
#include "support/SanitizerSlowdown.h"
#include "support/StallReports.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHoldMs = 3000;
// Generous for a loaded machine, a third of the hold: a main loop that
// waited for the held threads waits the hold's length.
constexpr auto kAnswered = std::chrono::milliseconds(1000 * test::kSanitizerSlowdown);
constexpr int64_t kOutMs = 1000;

constexpr const char* kHeld = "Test hold of a looping file's streams as its first pass ends";
constexpr const char* kLetGo = "Test hold of a looping file's streams let go";

class LoopPassHold : public test::FileEngine, public ::testing::WithParamInterface<const char*> {
 protected:
  std::map<std::string, std::optional<std::string>> registry() const override {
    auto env = FileEngine::registry();
    const std::string plugin = std::string(test::testBinaryDir()) + "/passhold/plugin";
    env["GST_PLUGIN_PATH_1_0"] = plugin;
    env["GST_PLUGIN_PATH"] = plugin;
    env["GST_TRACERS"] = "tolvanpasshold(hold-ms=" + std::to_string(kHoldMs) + ")";
    env["TOLVAN_ENGINE_TEST_STALL_PROBE_MS"] = "5";
    return env;
  }

  // The index of the first log line from `from` on that starts with
  // `prefix`; -1 when none did.
  long logged(const char* prefix, size_t from = 0) const {
    const std::vector<Json> lines = engine->logLines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("message", "").rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    return -1;
  }

  // How many times the reported position went back, from report `from` on.
  int wraps(const std::string& id, size_t from) const {
    const std::vector<Json> all = reports(id);
    int count = 0;
    int64_t last = -1;
    for (size_t i = from; i < all.size(); ++i) {
      if (!all[i]["positionMs"].is_number()) continue;
      const int64_t position = all[i]["positionMs"].get<int64_t>();
      count += last >= 0 && position + 200 < last;
      last = position;
    }
    return count;
  }
};

TEST_P(LoopPassHold, TheEngineAnswersWhileAPassEndIsHeldAndTheLoopPlaysOnAfter) {
  const size_t logFrom = engine->logLines().size();
  // Looping from the file's start: its first pass is the file played on
  // unsought, so its demuxer pushes on past the out point.
  addFile("loop", test::tonedCountedClip(GetParam()),
          {{"paused", false}, {"loop", true}, {"outMs", kOutMs}});
  ok("audio.addSource", {{"sourceId", "loop"}, {"input", "loop"}});

  // Asked every 50 ms from the add until a second after the hold ended;
  // the slowest answer is printed.
  auto slowest = Clock::duration::zero();
  std::string slowestWhat;
  const auto bound = Clock::now() + 30s * test::kSanitizerSlowdown;
  std::optional<Clock::time_point> letGoAt;
  int asked = 0;
  while (Clock::now() < bound && (!letGoAt || Clock::now() < *letGoAt + 1s)) {
    const bool state = ++asked % 4 == 0;
    const auto sent = Clock::now();
    const Json answer = state ? engine->call("production.getState", Json::object(), 10s)
                              : engine->call("engine.ping", Json::object(), 10s);
    const auto took = Clock::now() - sent;
    ASSERT_EQ(answer.value("success", false), true) << answer.dump();
    if (took > slowest) {
      slowest = took;
      slowestWhat = state ? "production.getState" : "engine.ping";
      slowestWhat += logged(kHeld, logFrom) >= 0 ? " during or after the hold" : " before the hold";
    }
    if (!letGoAt && logged(kLetGo, logFrom) >= 0) letGoAt = Clock::now();
    std::this_thread::sleep_for(50ms);
  }
  const long held = logged(kHeld, logFrom);
  const long letGo = logged(kLetGo, logFrom);
  ASSERT_GE(held, 0) << "the first pass never ended";
  ASSERT_GT(letGo, held) << "the hold never ended";
  // Held its whole length, not let go by a flush: nothing cut it short.
  EXPECT_EQ(engine->logLines()[letGo].value("message", ""),
            std::string(kLetGo) + " after " + std::to_string(kHoldMs) + " ms");
  const auto slowestMs = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::printf("%s: slowest answer %lld ms (%s), longest main-loop stall %lld ms\n", GetParam(),
              static_cast<long long>(slowestMs), slowestWhat.c_str(),
              static_cast<long long>(test::longestStall(*engine, logFrom)));
  EXPECT_LT(slowest, kAnswered) << "the main loop waited for a held streaming thread ("
                                << slowestWhat << ")";

  // Once let go, it loops on: its position goes back to the in point again
  // and again.
  const size_t after = reports("loop").size();
  EXPECT_TRUE(test::eventually([&] { return wraps("loop", after) >= 3; },
                               20s * test::kSanitizerSlowdown))
      << "the loop did not play on after the hold: " << wraps("loop", after) << " passes";
  EXPECT_EQ(entry("loop").value("state", ""), "live") << entry("loop").dump();
  EXPECT_EQ(reports("loop").back().value("loop", false), true);
  EXPECT_EQ(reports("loop").back().value("ended", true), false);
}

// The app seeks while the next pass's own seek waits on the held threads
// (made a third of the hold after it began): the request is answered at
// once, its flush frees what the held threads wait on, and the file lands
// where it was sought and loops on. It once waited up to 2 s on the main
// loop for the own seek to return.
TEST_P(LoopPassHold, AnAppSeekWhileThePassEndIsHeldIsAnsweredAtOnceAndLands) {
  const size_t logFrom = engine->logLines().size();
  addFile("loop", test::tonedCountedClip(GetParam()),
          {{"paused", false}, {"loop", true}, {"outMs", kOutMs}});
  ASSERT_TRUE(test::eventually([&] { return logged(kHeld, logFrom) >= 0; },
                               20s * test::kSanitizerSlowdown))
      << "the first pass never ended";
  // Past the own seek's start, well before the hold ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs / 2));
  const size_t mark = reports("loop").size();
  const auto sent = Clock::now();
  const Json answer = engine->call("input.setPlayback", {{"inputId", "loop"}, {"positionMs", 500}},
                                   10s);
  const auto took = Clock::now() - sent;
  ASSERT_EQ(answer.value("success", false), true) << answer.dump();
  EXPECT_LT(took, kAnswered) << "the seek's answer waited "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms for the held pass end";
  const Json ping = engine->call("engine.ping", Json::object(), 10s);
  EXPECT_EQ(ping.value("success", false), true);
  // It plays from where it was sought, not from the start of the pass its
  // own seek began, then loops on.
  auto positions = [&] {
    std::vector<int64_t> seen;
    const std::vector<Json> all = reports("loop");
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i]["positionMs"].is_number()) seen.push_back(all[i]["positionMs"].get<int64_t>());
    }
    return seen;
  };
  ASSERT_TRUE(test::eventually([&] { return !positions().empty(); }, 10s));
  std::string told;
  for (const int64_t position : positions()) told += " " + std::to_string(position);
  EXPECT_GE(positions().front(), 450) << "positions after the seek:" << told;
  EXPECT_TRUE(test::eventually([&] { return wraps("loop", mark) >= 2; },
                               20s * test::kSanitizerSlowdown))
      << "the loop did not play on after the seek: " << wraps("loop", mark) << " passes";
}

INSTANTIATE_TEST_SUITE_P(Containers, LoopPassHold, ::testing::Values("mp4", "mkv", "webm", "ts"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tolvan

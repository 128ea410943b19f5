// The input watchdog of a production engine in this process, on a clock the
// test moves: live inputs that fall silent, inputs that never bring a first
// picture, the simulated card's lost signal as an excuse, and the retry
// ladder that starts again at 1 s once an input stayed live. An input falls
// silent by a probe the test puts on its hand-off, which drops its frames.
// Its own process: the simulated card is process-wide.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureRegistry.h"
#include "capture/TestCaptureBackend.h"
#include "production/ProductionHarness.h"
#include "support/LogCapture.h"
#include "support/MainLoopPump.h"

namespace tolvan {
namespace {

using test::pumpUntil;

const bool kTestCapture = ::setenv("TOLVAN_ENGINE_TEST_CAPTURE", "1", 1) == 0;
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

constexpr int64_t kMs = 1'000'000;

// Drops every frame reaching the input pipeline's hand-off while it exists.
// Frames reach it one after another, so once one was dropped the frames
// before it have been delivered.
class Silence {
 public:
  explicit Silence(const ProductionEngine::Input& input) {
    GstElement* handoff = gst_bin_get_by_name(GST_BIN(input.pipeline->pipeline->pipeline), "handoff");
    EXPECT_NE(handoff, nullptr);
    if (!handoff) return;
    pad_ = gst_element_get_static_pad(handoff, "sink");
    gst_object_unref(handoff);
    probe_ = gst_pad_add_probe(
        pad_, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer dropped) {
          static_cast<std::atomic<int>*>(dropped)->fetch_add(1);
          return GST_PAD_PROBE_DROP;
        },
        &dropped, nullptr);
  }
  ~Silence() {
    if (!pad_) return;
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

  std::atomic<int> dropped{0};

 private:
  GstPad* pad_ = nullptr;
  gulong probe_ = 0;
};

class InputWatchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTestCapture);
    setenv("TOLVAN_ENGINE_COMPOSITION", "cpu", 1);
    h = std::make_unique<test::Harness>(clock.clock());
  }
  void TearDown() override {
    h.reset();
    unsetenv("TOLVAN_ENGINE_COMPOSITION");
    setCardSignal(true);
  }

  ProductionEngine& engine() { return *h->engine; }

  ProductionEngine::Input& addTestSignal(const std::string& id) {
    std::string error;
    EXPECT_TRUE(engine().addTestSignal(id, TestSignalConfig{}, std::nullopt, error)) << error;
    return *engine().find(id);
  }
  ProductionEngine::Input& addCard(const std::string& id) {
    const CaptureBackend* backend = CaptureRegistry::backend("test");
    EXPECT_NE(backend, nullptr);
    CaptureDevice card;
    if (backend) {
      for (CaptureDevice& device : backend->enumerate(test::gstreamer(), {}, DeviceScan{})) {
        if (device.id == "test:card-1") card = device;
      }
    }
    std::string error;
    EXPECT_TRUE(engine().addCapture(id, card, std::nullopt, CaptureOptions{}, error)) << error;
    return *engine().find(id);
  }
  static void setCardSignal(bool present) {
    std::string error;
    EXPECT_TRUE(controlTestCapture("test:card-1", present, std::nullopt, error)) << error;
  }
  bool waitLive(const ProductionEngine::Input& input) {
    return pumpUntil([&] { return input.state == "live"; });
  }

  // Moves the clock on in steps of at most 2.5 s; after each step the inputs
  // that still send have stamped a frame at the new time, then the watchdog
  // runs once.
  void advanceMs(int64_t ms, const std::vector<std::string>& sending = {}) {
    while (ms > 0) {
      const int64_t step = std::min<int64_t>(ms, 2500);
      ms -= step;
      clock.steadyNs += step * kMs;
      const int64_t now = clock.steadyNs.load();
      for (const std::string& id : sending) {
        const ProductionEngine::Input* input = engine().find(id);
        ASSERT_NE(input, nullptr) << id;
        ASSERT_TRUE(pumpUntil([&] { return input->frameBridge->lastArrivalNs.load() == now; }))
            << id << " sends no frames";
      }
      engine().checkInputs();
    }
  }
  // Silences a sending input once its frames already past the probe have
  // landed; returns the time of its last frame.
  int64_t silence(const ProductionEngine::Input& input, std::unique_ptr<Silence>& probe) {
    probe = std::make_unique<Silence>(input);
    EXPECT_TRUE(pumpUntil([&] { return probe->dropped.load() >= 1; }));
    return input.frameBridge->lastArrivalNs.load();
  }
  // The records of the "Source pipeline " lines logged.
  static std::vector<Json> diagnoses(const test::LogCapture& logs) {
    std::vector<Json> records;
    const std::string prefix = "Source pipeline ";
    for (const auto& line : logs.lines()) {
      if (line.message.rfind(prefix, 0) == 0) {
        records.push_back(Json::parse(line.message.substr(prefix.size())));
      }
    }
    return records;
  }
  static int failures(const test::LogCapture& logs) {
    int n = 0;
    for (const auto& line : logs.lines()) n += line.message.find(" failed: ") != std::string::npos;
    return n;
  }
  Json lastState(const std::string& id) const {
    for (auto it = h->events.rbegin(); it != h->events.rend(); ++it) {
      if (it->first == "input.stateChanged" && it->second["inputId"] == id) return it->second;
    }
    return {};
  }

  test::TestClock clock;
  std::unique_ptr<test::Harness> h;
};

TEST_F(InputWatchdog, ALiveInputSilentForTenSecondsFailsWhileTheOthersRunOn) {
  ProductionEngine::Input& a = addTestSignal("a");
  ProductionEngine::Input& b = addTestSignal("b");
  ASSERT_TRUE(waitLive(a));
  ASSERT_TRUE(waitLive(b));
  test::LogCapture logs;
  std::unique_ptr<Silence> probe;
  const int64_t last = silence(a, probe);
  ASSERT_EQ(last, clock.steadyNs.load());

  advanceMs(10'000, {"b"});
  EXPECT_EQ(a.state, "live") << "kept at exactly 10 s";
  advanceMs(500, {"b"});
  EXPECT_EQ(a.state, "error");
  const Json state = lastState("a");
  EXPECT_EQ(state["error"], "no picture for 10 s — trying again in 1 s");
  EXPECT_EQ(state["retryInMs"], 1000);
  EXPECT_EQ(logs.count(LogLevel::WARNING,
                       "Input a failed: no picture for 10 s — Preview/Program keep running"),
            1);
  const std::vector<Json> records = diagnoses(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_EQ(records[0]["stage"], "after-first-frame");
  EXPECT_EQ(records[0]["firstFrame"], true);
  EXPECT_EQ(records[0]["inputId"], "a");
  EXPECT_EQ(b.state, "live");
  EXPECT_NE(engine().productionPipeline(), nullptr);
  EXPECT_TRUE(engine().programFlowing());
}

// The simulated card, live or opening, with its signal lost and found while
// the test's probe holds its frames back.
TEST_F(InputWatchdog, ACardWithoutSignalIsLeftAloneAndGetsItsGraceOnceItReturns) {
  struct Case {
    const char* name;
    bool live;
    int64_t keptAfterReturnMs;  // the silence a returned card is still kept for
    const char* failure;
  };
  const Case cases[] = {
      {"live", true, 9'500, "no picture for 10 s — trying again in 1 s"},
      {"opening", false, 0, "no picture within 15 s of opening — trying again in 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProductionEngine::Input& card = addCard("card");
    std::unique_ptr<Silence> probe;
    if (c.live) {
      ASSERT_TRUE(waitLive(card));
      setCardSignal(false);
      ASSERT_TRUE(pumpUntil([&] { return card.signal == false; }));
      probe = std::make_unique<Silence>(card);  // nothing in flight without a signal
    } else {
      // Without a signal the card sends nothing, so the probe is in place
      // before any frame; the signal comes and goes again to be known lost.
      setCardSignal(false);
      ASSERT_TRUE(pumpUntil([&] { return card.pipeline != nullptr; }));
      probe = std::make_unique<Silence>(card);
      setCardSignal(true);
      ASSERT_TRUE(pumpUntil([&] { return card.signal == true; }));
      setCardSignal(false);
      ASSERT_TRUE(pumpUntil([&] { return card.signal == false; }));
    }
    const std::string stateBefore = card.state;
    test::LogCapture logs;
    advanceMs(60'000);
    EXPECT_EQ(card.state, stateBefore) << "not failed without a signal";
    EXPECT_EQ(failures(logs), 0);

    setCardSignal(true);
    ASSERT_TRUE(pumpUntil([&] { return card.signal == true; }));
    advanceMs(c.keptAfterReturnMs);
    EXPECT_EQ(card.state, stateBefore);
    advanceMs(c.live ? 1'000 : 500);
    EXPECT_EQ(card.state, "error");
    EXPECT_EQ(lastState("card")["error"], c.failure);

    ASSERT_TRUE(engine().removeInput("card"));
    probe.reset();
    ASSERT_TRUE(pumpUntil([&] { return !engine().hasRetiringPipelines(); }));
    setCardSignal(true);
  }
}

TEST_F(InputWatchdog, AnInputWithoutAFirstPictureFailsAfterFifteenSeconds) {
  ProductionEngine::Input& b = addTestSignal("b");
  ASSERT_TRUE(waitLive(b));
  setCardSignal(false);  // the card sends nothing until the probe is in place
  ProductionEngine::Input& card = addCard("card");
  ASSERT_TRUE(pumpUntil([&] { return card.pipeline != nullptr; }));
  Silence probe(card);
  setCardSignal(true);
  ASSERT_TRUE(pumpUntil([&] { return card.signal == true; }));
  test::LogCapture logs;

  advanceMs(15'000, {"b"});
  EXPECT_EQ(card.state, "starting") << "kept at exactly 15 s";
  advanceMs(500, {"b"});
  EXPECT_EQ(card.state, "error");
  const Json state = lastState("card");
  EXPECT_EQ(state["error"], "no picture within 15 s of opening — trying again in 1 s");
  EXPECT_EQ(state["retryInMs"], 1000);
  const std::vector<Json> records = diagnoses(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["result"], "failed");
  EXPECT_EQ(records[0]["stage"], "before-first-frame");
  EXPECT_EQ(records[0]["firstFrame"], false);
  EXPECT_EQ(b.state, "live");

  // An input in "error" is not looked at, however long it stays there.
  const size_t events = h->events.size();
  advanceMs(30'000, {"b"});
  EXPECT_EQ(h->events.size(), events);
}

// Failing again within 10 s of going live climbs the ladder; staying live
// for more than 10 s starts it at 1 s again.
TEST_F(InputWatchdog, TheRetryLadderStartsAgainOnceAnInputStayedLive) {
  ProductionEngine::Input& a = addTestSignal("a");
  ProductionEngine::Input& b = addTestSignal("b");
  ASSERT_TRUE(waitLive(b));
  struct Case {
    int64_t liveForMs;  // frames keep coming this long before the silence
    int32_t retryInMs;
  };
  const Case cases[] = {{0, 1000}, {0, 2000}, {0, 5000}, {10'500, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryInMs);
    ASSERT_TRUE(pumpUntil([&] { return a.state == "live"; }, std::chrono::seconds(15)));
    advanceMs(c.liveForMs, {"a", "b"});
    std::unique_ptr<Silence> probe;
    silence(a, probe);
    advanceMs(10'500, {"b"});
    ASSERT_EQ(a.state, "error");
    EXPECT_EQ(lastState("a")["retryInMs"], c.retryInMs);
  }
}

}  // namespace
}  // namespace tolvan

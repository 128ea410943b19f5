// The capability manager over a registry of five stand-in encoders, with the
// child-process probe replaced by scripted outcomes.
#include "capabilities/CapabilityManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "support/LeanRegistry.h"
#include "support/StandInEncoders.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;

const char* kRaw = "video/x-raw, format=I420";

// The lean profile has no real encoders, so the catalogue is exactly the
// stand-ins: P (hardware h265), Q (hardware h264), R and S (software h264),
// T (software av1), in catalogue order P, Q, R, S, T.
GStreamerRuntime& gstreamer() {
  static GStreamerRuntime* runtime = [] {
    // The environment is set before the runtime initialises, since GStreamer reads its registry
    // settings at that point. An entry without a value means the variable must be absent.
    for (const auto& [k, v] : test::leanRegistryEnv()) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    auto* r = new GStreamerRuntime;
    std::string error;
    // This records the failure but does not stop; the registrations below still run.
    if (!r->initialize(nullptr, nullptr, error)) ADD_FAILURE() << error;
    // The class text is what tells the two kinds apart: encoders registered with "Hardware" in it
    // are reported as hardware.
    const char* hw = "Codec/Encoder/Video/Hardware";
    const char* sw = "Codec/Encoder/Video";
    test::registerStandInPlugin("tolvanhwstandins",
                                {{"standin_p", hw, {"video/x-h265"}, {kRaw}, 256},
                                 {"standin_q", hw, {"video/x-h264"}, {kRaw}, 128}});
    test::registerStandInPlugin("tolvanswstandins",
                                {{"standin_r", sw, {"video/x-h264"}, {kRaw}, 256},
                                 {"standin_s", sw, {"video/x-h264"}, {kRaw}, 128},
                                 {"standin_t", sw, {"video/x-av1"}, {kRaw}, 0}});
    return r;
  }();
  return *runtime;
}

// Records what the probe run reports and lets the test wait for its end.
struct RunRecorder {
  // Guards all the fields below, since the callbacks may run on another thread than the waiting
  // test.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> progress;
  int doneCalls = 0;
  std::vector<std::string> probed;

  CapabilityManager::Progress onProgress() {
    return [this](Json p) {
      std::lock_guard<std::mutex> l(m);
      progress.push_back(std::move(p));
    };
  }
  CapabilityManager::Done onDone() {
    return [this] {
      std::lock_guard<std::mutex> l(m);
      // Calls add up over several runs, so a test that starts a second run waits for a count of 2.
      ++doneCalls;
      cv.notify_all();
    };
  }
  bool waitDone(int n = 1) {
    std::unique_lock<std::mutex> l(m);
    // The predicate is checked before sleeping, so a run that ended earlier is not missed. After
    // 30 seconds the result is false.
    return cv.wait_for(l, 30s, [&] { return doneCalls >= n; });
  }
};

ProbeOutcome passed(const std::string& why) {
  ProbeOutcome o;
  o.status = ProbeStatus::PASSED;
  o.reason = why;
  // 12.5 has an exact binary form, so the test can compare it for equality after its way through
  // JSON.
  o.durationMs = 12.5;
  return o;
}

Json encoderIn(const Json& snapshot, const std::string& element) {
  for (const auto& e : snapshot["encoders"]) {
    if (e["element"] == element) return e;
  }
  // An unknown element gives a null JSON value.
  return nullptr;
}

TEST(CapabilityManager, BeforeAnyRunTheStateIsIdle) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  const Json s = manager.snapshot();
  EXPECT_EQ(s["probe"]["state"], "idle");
  EXPECT_TRUE(s["probe"]["startedAt"].is_null());
  EXPECT_TRUE(s["probe"]["completedAt"].is_null());
  // Four of the five: standin_s is the second software encoder for h264 and is left out, so it
  // counts neither here nor in "settled".
  EXPECT_EQ(s["probe"]["total"], 4u);
  EXPECT_EQ(s["probe"]["settled"], 0u);
  std::vector<std::string> order;
  for (const auto& e : s["encoders"]) {
    order.push_back(e["element"]);
    EXPECT_TRUE(e["probe"]["durationMs"].is_null());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"standin_p", "standin_q", "standin_r", "standin_s",
                                             "standin_t"}));
  EXPECT_EQ(encoderIn(s, "standin_s")["probe"]["status"], "not-probed");
  // "pending" means chosen for probing but not yet run, whereas "not-probed" is final for this
  // catalogue.
  EXPECT_EQ(encoderIn(s, "standin_r")["probe"]["status"], "pending");
  EXPECT_TRUE(s["preferredEncoders"]["h264"].is_null());
}

TEST(CapabilityManager, ProbesHardwareAndOneSoftwarePerCodecH264First) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  RunRecorder rec;
  manager.setProber([&](const EncoderInfo& e, const std::atomic<bool>&) {
    {
      // The prober may run on another thread, so it takes the recorder's lock. The inner block
      // releases it before the outcome is returned.
      std::lock_guard<std::mutex> l(rec.m);
      rec.probed.push_back(e.element);
    }
    return passed("ok " + e.element);
  });
  ASSERT_TRUE(manager.startProbes(rec.onProgress(), rec.onDone()));
  ASSERT_TRUE(rec.waitDone());
  // The two h264 encoders come first, then the others in catalogue order, which puts h265 before
  // av1.
  EXPECT_EQ(rec.probed,
            (std::vector<std::string>{"standin_q", "standin_r", "standin_p", "standin_t"}));
  ASSERT_EQ(rec.progress.size(), 4u);
  // "completed" counts from 1 and includes the encoder being reported, so the last report reads 4
  // of 4.
  EXPECT_EQ(rec.progress[0], Json({{"completed", 1u},
                                   {"total", 4u},
                                   {"element", "standin_q"},
                                   {"status", "passed"},
                                   {"reason", "ok standin_q"}}));
  EXPECT_EQ(rec.progress[3]["completed"], 4u);
  EXPECT_FALSE(manager.probing());

  const Json s = manager.snapshot();
  EXPECT_EQ(s["probe"]["state"], "complete");
  EXPECT_EQ(s["probe"]["settled"], 4u);
  EXPECT_FALSE(s["probe"]["completedAt"].is_null());
  EXPECT_EQ(encoderIn(s, "standin_q")["probe"]["durationMs"], 12.5);
  // The first passed H.264 encoder in catalogue order: hardware wins.
  EXPECT_EQ(s["preferredEncoders"]["h264"]["element"], "standin_q");
  EXPECT_EQ(s["preferredEncoders"]["h264"]["hardware"], true);
  EXPECT_EQ(s["preferredEncoders"]["h265"]["element"], "standin_p");
  // The codec has its key even though no encoder here makes it; the value is then null.
  EXPECT_TRUE(s["preferredEncoders"]["vp9"].is_null());

  // A refresh resets every probed entry and leaves not-probed ones alone.
  manager.stop();
  manager.collect();
  std::atomic<bool> release{false};
  // This prober holds the run at its first encoder until the test lets go, which gives a steady
  // moment to look at the running state. It watches `cancel` too, so a stop can end it without the
  // release.
  manager.setProber([&](const EncoderInfo& e, const std::atomic<bool>& cancel) {
    while (!release && !cancel) std::this_thread::sleep_for(1ms);
    return passed("again " + e.element);
  });
  ASSERT_TRUE(manager.startProbes(rec.onProgress(), rec.onDone()));
  const Json during = manager.snapshot();
  EXPECT_EQ(during["probe"]["state"], "running");
  // It passed in the first run, so "pending" with a null reason shows that the old outcome was
  // cleared.
  EXPECT_EQ(encoderIn(during, "standin_t")["probe"]["status"], "pending");
  EXPECT_TRUE(encoderIn(during, "standin_t")["probe"]["reason"].is_null());
  EXPECT_EQ(encoderIn(during, "standin_s")["probe"]["status"], "not-probed");
  EXPECT_TRUE(during["probe"]["completedAt"].is_null());
  // A second start while one runs changes nothing.
  EXPECT_FALSE(manager.startProbes(rec.onProgress(), rec.onDone()));
  // The refused start must not touch the running one, and an unchanged start time shows that.
  EXPECT_EQ(manager.snapshot()["probe"]["startedAt"], during["probe"]["startedAt"]);
  release = true;
  // The first run already counted one, so the second ends at two.
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_EQ(encoderIn(manager.snapshot(), "standin_t")["probe"]["reason"], "again standin_t");
}

TEST(CapabilityManager, StopDuringTheThirdProbeCancelsTheRest) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  RunRecorder rec;
  std::atomic<int> calls{0};
  std::atomic<bool> thirdStarted{false};
  manager.setProber([&](const EncoderInfo& e, const std::atomic<bool>& cancel) {
    // The order is standin_q, standin_r, standin_p, standin_t, so the third call is standin_p. It
    // blocks until cancelled, and standin_t is never called.
    if (++calls == 3) {
      thirdStarted = true;
      while (!cancel) std::this_thread::sleep_for(1ms);
      ProbeOutcome o;
      o.status = ProbeStatus::FAILED;
      o.reason = "cancelled";
      return o;
    }
    return passed("ok " + e.element);
  });
  ASSERT_TRUE(manager.startProbes(rec.onProgress(), rec.onDone()));
  // A limit on the wait, so that a run that never gets this far fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!thirdStarted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(thirdStarted);
  manager.stop();
  // Read straight after stop() with no waiting: stop() has to return only when the run is over and
  // its done callback has been called.
  EXPECT_EQ(rec.doneCalls, 1);
  EXPECT_EQ(calls, 3) << "no encoder is probed after the stop";
  const Json s = manager.snapshot();
  // A stopped run is "cancelled" rather than "complete", yet it still gets an end time. Results
  // from before the stop are kept, as standin_q shows.
  EXPECT_EQ(s["probe"]["state"], "cancelled");
  EXPECT_FALSE(s["probe"]["completedAt"].is_null());
  EXPECT_EQ(encoderIn(s, "standin_p")["probe"]["reason"], "cancelled");  // the third
  EXPECT_EQ(encoderIn(s, "standin_t")["probe"]["status"], "failed");     // never reached
  EXPECT_EQ(encoderIn(s, "standin_t")["probe"]["reason"], "cancelled");
  EXPECT_EQ(encoderIn(s, "standin_q")["probe"]["status"], "passed");
}

TEST(CapabilityManager, ASoftwareTimeOutCountsAsPassedAHardwareOneDoesNot) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  RunRecorder rec;
  // Every encoder gets the same timed-out outcome, so any difference in the snapshot comes from
  // the manager's own rule.
  manager.setProber([](const EncoderInfo&, const std::atomic<bool>&) {
    ProbeOutcome o;
    o.status = ProbeStatus::FAILED;
    o.reason = "timed out after 20000 ms";
    o.timedOut = true;
    return o;
  });
  ASSERT_TRUE(manager.startProbes(rec.onProgress(), rec.onDone()));
  ASSERT_TRUE(rec.waitDone());
  const Json s = manager.snapshot();
  // For a software encoder the failure is turned into a pass, and the prober's reason is kept
  // inside the longer text, so the doubt stays visible.
  EXPECT_EQ(encoderIn(s, "standin_r")["probe"]["status"], "passed");
  EXPECT_EQ(encoderIn(s, "standin_r")["probe"]["reason"],
            "not confirmed (timed out after 20000 ms; the PC was too busy to finish the test), "
            "used anyway as a software encoder");
  // For a hardware encoder the status and the reason stay just as the prober gave them.
  EXPECT_EQ(encoderIn(s, "standin_q")["probe"]["status"], "failed");
  EXPECT_EQ(encoderIn(s, "standin_q")["probe"]["reason"], "timed out after 20000 ms");
}

TEST(CapabilityManager, SnapshotShapes) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  const Json s = manager.snapshot();
  for (const char* key : {"platform", "gpus", "gpuNote", "gstreamer", "ndi", "mediaApis",
                          "compositionBackends", "encoders", "preferredEncoders", "elements",
                          "probe"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  // Ties this test to Linux.
  EXPECT_EQ(s["platform"]["os"], "linux");
  EXPECT_TRUE(s["platform"]["logicalCores"].is_number_unsigned());
  EXPECT_TRUE(s["gstreamer"]["pluginCount"].is_number_unsigned());
  // No NDI plugin here: not available, with the diagnosis as the reason.
  EXPECT_EQ(s["ndi"]["available"], false);
  EXPECT_TRUE(s["ndi"]["reason"].is_string());
  EXPECT_TRUE(s["ndi"]["pluginVersion"].is_null());

  EXPECT_EQ(s["mediaApis"].size(), 11u);
  // An API with nothing behind it keeps its full shape: empty lists rather than null or missing
  // keys, and a null `encodeVerified`, which is different from false.
  EXPECT_EQ(s["mediaApis"]["nvenc"], Json({{"elements", Json::array()},
                                          {"encoders", Json::array()},
                                          {"available", false},
                                          {"encodeVerified", nullptr}}));
  EXPECT_EQ(s["mediaApis"]["opengl"]["available"], true);
  EXPECT_EQ(s["mediaApis"]["opengl"]["elements"],
            Json({"glupload", "glcolorconvert", "glvideomixer"}));
  // Available, but with nothing verified, so null here as well.
  EXPECT_TRUE(s["mediaApis"]["opengl"]["encodeVerified"].is_null());

  // The map holds the building blocks and 12 further names, with the 58 checked below 70 in all. A
  // new block changes the figure below, and a new name outside the list changes the 12.
  EXPECT_EQ(s["elements"].size(), CapabilityManager::buildingBlocks().size() + 12);
  EXPECT_EQ(s["elements"]["videotestsrc"], true);
  // Elements that this system lacks are listed as false, not left out.
  EXPECT_EQ(s["elements"]["avfvideosrc"], false);
  EXPECT_EQ(s["elements"]["vtdec_hw"], false);
  EXPECT_EQ(CapabilityManager::buildingBlocks().size(), 58u);

  const Json q = encoderIn(s, "standin_q");
  EXPECT_EQ(q["hardware"], true);
  EXPECT_EQ(q["codec"], "h264");
  EXPECT_EQ(q["inputFormats"], Json({"I420"}));
  EXPECT_EQ(q["inputMemory"], Json({"system"}));
  // Null before any probe has run.
  EXPECT_TRUE(q["probe"]["uploadElement"].is_null());
}

TEST(CapabilityManager, TheGpuNoteSaysWhetherPicturesAreComposedOnTheProcessor) {
  CapabilityManager manager(gstreamer(), LogLevel::INFO);
  manager.collect();
  // It depends on the machine and may be null, so the expected texts are built from whatever it
  // says here.
  const Json listed = manager.snapshot()["gpuNote"];  // the adapter list's own note
  const std::string list = listed.is_string() ? listed.get<std::string>() : "";
  const auto joined = [&list](const std::string& rendering) {
    // With a note "A" and a rendering text "B" the result is "A. B"; without a note it is "B"
    // alone.
    return list.empty() ? rendering : list + ". " + rendering;
  };

  // A check still under way, held back by the test.
  auto gate = std::make_shared<std::pair<std::mutex, bool>>();
  // Locked before the check starts, so the check cannot finish until the test unlocks it. The
  // closure shares ownership of the gate and keeps it alive for as long as it needs it.
  gate->first.lock();
  auto pending = RenderingCheck::start(
      [gate] {
        std::lock_guard<std::mutex> lock(gate->first);
        return SoftwareRendering{false, "GL renders on a test card"};
      },
      60s);
  struct Case {
    std::shared_ptr<const RenderingCheck> check;
    Json note;
  } cases[] = {
      {RenderingCheck::settled({true, "No DRM render node under /dev/dri"}),
       joined("No DRM render node under /dev/dri: pictures are composed on the processor")},
      {RenderingCheck::settled({true, "GL renders in software: llvmpipe (LLVM 15.0.6, 256 bits)"}),
       joined("GL renders in software: llvmpipe (LLVM 15.0.6, 256 bits): pictures are composed "
              "on the processor")},
      {RenderingCheck::settled({false, "GL renders on a test card"}), listed},
      {pending, joined("Whether GL draws in software is still being found out")},
  };
  for (const Case& c : cases) {
    // The check is swapped without collecting again, so each snapshot has to read it afresh.
    manager.rendering = c.check;
    EXPECT_EQ(manager.snapshot()["gpuNote"], c.note);
  }
  // Unlocked by the thread that locked it, as a std::mutex demands; now the check can run to its
  // end.
  gate->first.unlock();
  EXPECT_FALSE(pending->wait(30s)->only);
  // The same check as in the last case, now settled, so the sentence about still finding out has
  // to disappear.
  manager.rendering = pending;
  EXPECT_EQ(manager.snapshot()["gpuNote"], listed) << "a graphics card adds nothing";
}

}  // namespace
}  // namespace tolvan

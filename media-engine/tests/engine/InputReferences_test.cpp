// What names an input by id, through the real engine binary (the file
// profile, "cpu" composition, a 320x240 Program), while that input goes and
// comes back: one row per reference to input "f", a looping toned counted
// clip (a network camera for the SRT row), with the test signal "g" keeping
// production up. Each row sets its reference up on f; then f is removed and
// added again twice, with the same file and with another. The reference
// reports the loss within 1 s of the removal (its event, and its state in the
// matching report), reports itself live again within 3 s of the new f's first
// picture, and its pictures move again (counted pictures read from a frame
// surface) or its level comes back within 1 dB. Program and Preview show
// what "production.getState" says at every step: a removed input leaves them
// empty, and the new f shows there only once it is taken again. The last
// rows name f in ways that followed it already: a layout's layer, an
// overlay, a timed take, audio following Program and an SRT input on the
// same port.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/CountedPictures.h"
#include "engine/FileEngine.h"
#include "support/FreeUdpPorts.h"
#include "support/GStreamerEnvironment.h"
#include "support/SanitizerSlowdown.h"
#include "support/SrtSender.h"

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::CountedPicture;
using test::eventually;
using test::steadyNsOf;

// The counted pictures are decoded here.
const auto* const kStartGStreamer = ::testing::AddGlobalTestEnvironment(new test::StartGStreamer);

// Bounds and waits grow with a sanitizer's slowdown (SanitizerSlowdown.h).
constexpr int kSlow = test::kSanitizerSlowdown;
constexpr auto kLossBound = 1s * kSlow;    // from the removal to the reference's report
constexpr auto kReturnBound = 3s * kSlow;  // from the new f's first picture to its report
constexpr auto kWaitFor = 20s * kSlow;     // for what the engine is to do
// How long Program and Preview are watched, once the new f is live, for
// showing it while the state says they show nothing.
constexpr auto kUnchosenWatch = 2s * kSlow;
// A level back within this of what it was.
constexpr double kLevelDb = 1.0;
// Pictures that show f moving: this many of f after a point, with at least
// half as many numbers among them.
constexpr size_t kMovingPictures = 10;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class InputReferences;

// One reference to f. Durations are what the test judges against the bounds.
struct Row {
  const char* name;
  // Sets the reference up on a live f (and g), and watches it; returns once
  // it shows or sounds f.
  std::function<void(InputReferences&)> setUp;
  // The loss as the reference tells it, from message `from` on, f having
  // been removed at `removedAt`: how long after the removal it said so, with
  // its state in the report agreeing. None when it never said.
  std::function<std::optional<Clock::duration>(InputReferences&, size_t from,
                                               Clock::time_point removedAt)>
      lost;
  // Its return, from message `from` on, the new f having gone live at
  // `fLive`: how long after that it said it is live again (at most 0 when
  // it said so first; for Program and Preview, after they take f again, and
  // for a timed take, after its time). None when it never said.
  std::function<std::optional<Clock::duration>(InputReferences&, size_t from,
                                               Clock::time_point fLive)>
      back;
  // Whether its pictures move (or its sound is back) after `fLive`.
  std::function<bool(InputReferences&, Clock::time_point fLive)> moves;
  // Just before each removal (a timed take is scheduled there).
  std::function<void(InputReferences&)> beforeRemoval = {};
  bool network = false;  // f is an SRT network camera
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class InputReferences : public test::FileEngine, public ::testing::WithParamInterface<Row> {
 public:
  // For the rows.
  using FileEngine::engine;
  using FileEngine::entry;
  using FileEngine::ok;
  using FileEngine::reaches;

  void SetUp() override {
    FileEngine::SetUp();
    if (HasFatalFailure()) return;
    ok("production.configure",
       {{"width", test::kCountedWidth}, {"height", test::kCountedHeight}, {"fps", 30}});
    ok("input.addTestSignal", {{"inputId", "g"},
                               {"width", test::kCountedWidth},
                               {"height", test::kCountedHeight}});
    ASSERT_TRUE(reaches("g", "live"));
  }

  // f once more: the clip `index` (0 or 1) of a file row, or the network
  // camera on the row's port with picture `index`.
  void addF(int index) {
    if (!GetParam().network) {
      addFile("f", index == 0 ? test::tonedCountedClip("mp4") : test::tonedCountedClip("mkv"),
              {{"paused", false}, {"loop", true}});
      return;
    }
    if (port_ == 0) {
      const std::vector<uint16_t> ports = test::freeUdpPorts(1);
      ASSERT_EQ(ports.size(), 1u);
      port_ = ports[0];
    }
    ok("input.addNetwork", {{"inputId", "f"}, {"port", port_}});
    // A camera that calls again, as long as the test may take; the second
    // one shows another picture.
    sender_.reset();
    const std::vector<std::string> options = {
        "--width", "320", "--height", "240", "--seconds", "300",
        "--picture", index == 0 ? "pattern=ball" : "pattern=smpte"};
    sender_ = std::make_unique<test::SrtSender>(port_, options);
  }

  // The first event of that name from message `from` on for which `match`
  // holds, with when it arrived; none when it didn't within `bound`.
  std::optional<test::EngineProcess::Arrival> arrival(
      const std::string& event, const std::function<bool(const Json&)>& match, size_t from,
      std::chrono::milliseconds bound = kWaitFor) {
    const std::optional<Json> found = engine->waitForEvent(event, bound, match, from);
    if (!found) return std::nullopt;
    const std::vector<test::EngineProcess::Arrival> all = engine->arrivals();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].message == *found) return all[i];
    }
    return std::nullopt;
  }
  // When the input or the audio source reached `state`, from message `from` on.
  std::optional<Clock::time_point> inputState(const std::string& id, const std::string& state,
                                              size_t from) {
    return stateAt("input.stateChanged", "inputId", id, state, from);
  }
  std::optional<Clock::time_point> sourceState(const std::string& id, const std::string& state,
                                               size_t from) {
    return stateAt("audio.sourceStateChanged", "sourceId", id, state, from);
  }

  std::optional<Clock::time_point> stateAt(const std::string& event, const char* key,
                                           const std::string& id, const std::string& state,
                                           size_t from) {
    const auto found = arrival(
        event, [&](const Json& d) { return d[key] == id && d["state"] == state; }, from);
    return found ? std::optional<Clock::time_point>(found->at) : std::nullopt;
  }

  // A JPEG frame surface of `params` (source and source id) at the counted
  // pictures' size, read as counted pictures.
  void watch(Json params) {
    listener_ = std::make_unique<test::TestListener>();
    reader_ = std::make_unique<test::CountedPictureReader>(*listener_);
    params["surfaceId"] = "watch";
    params["port"] = listener_->port();
    params["token"] = "tok";
    params["width"] = test::kCountedWidth;
    params["height"] = test::kCountedHeight;
    // Each picture is decoded here: fewer of them under a sanitizer.
    params["fps"] = 30 / kSlow;
    params["quality"] = 90;
    ok("surface.frames", params);
  }
  std::vector<CountedPicture> pictures() {
    int unreadable = 0;
    return reader_->read(unreadable);
  }
  // Pictures of f handed over after `since`.
  std::vector<CountedPicture> picturesAfter(int64_t sinceNs) {
    std::vector<CountedPicture> after;
    for (const CountedPicture& picture : pictures()) {
      if (picture.atNs > sinceNs) after.push_back(picture);
    }
    return after;
  }
  // Whether the watched picture shows f moving after `since`.
  bool movesAfter(Clock::time_point since) {
    return eventually(
        [&] {
          const std::vector<CountedPicture> after = picturesAfter(steadyNsOf(since));
          std::set<int> numbers;
          for (const CountedPicture& picture : after) numbers.insert(picture.number);
          return after.size() >= kMovingPictures && numbers.size() >= kMovingPictures / 2;
        },
        kWaitFor);
  }
  // When the watched picture first showed something other than f after
  // `since`; none within `bound`.
  std::optional<int64_t> notFAfter(Clock::time_point since,
                                   std::chrono::milliseconds bound = kWaitFor) {
    std::optional<int64_t> at;
    eventually(
        [&] {
          pictures();
          for (int64_t time : reader_->unreadableTimes()) {
            if (time > steadyNsOf(since)) {
              at = time;
              return true;
            }
          }
          return false;
        },
        bound);
    return at;
  }
  // Waits until the watched surface handed over a picture stamped after
  // `until`, whatever it shows.
  bool watchedPast(Clock::time_point until) {
    return eventually(
        [&] {
          const std::vector<test::FrameRecord> records =
              test::recordsOf(listener_->received(0));
          return !records.empty() &&
                 static_cast<int64_t>(records.back().time) > steadyNsOf(until);
        },
        kWaitFor);
  }

  Json production() { return ok("production.getState"); }
  Json audioSource(const std::string& id) {
    const Json state = ok("audio.getState");
    for (const Json& source : state["sources"]) {
      if (source["id"] == id) return source;
    }
    return nullptr;
  }
  Json scene() { return ok("scene.getState")["scenes"][0]; }

  // The peak of the source (or, with an empty id, of the program mix) in
  // the first levels report from message `from` on that `match` accepts,
  // as the mean of the two channels.
  std::optional<double> peak(const std::string& sourceId, size_t from,
                             const std::function<bool(double)>& match) {
    std::optional<double> found;
    const std::string pointer =
        sourceId.empty() ? "/program/peak" : "/sources/" + sourceId + "/peak";
    engine->waitForEvent(
        "audio.levels", kWaitFor,
        [&](const Json& d) {
          const Json::json_pointer path(pointer);
          if (!d.contains(path) || !d.at(path).is_array() || d.at(path).size() != 2) return false;
          const double mean = (d.at(path)[0].get<double>() + d.at(path)[1].get<double>()) / 2;
          if (!match(mean)) return false;
          found = mean;
          return true;
        },
        from);
    return found;
  }
  // Whether the level of the source (or of the program mix) comes back
  // within kLevelDb of `before`, from message `from` on.
  bool levelBack(const std::string& sourceId, double before, size_t from) {
    const std::optional<double> heard =
        peak(sourceId, from, [&](double db) { return std::fabs(db - before) <= kLevelDb; });
    if (heard) {
      std::printf("%s back at %.1f dB\n", sourceId.empty() ? "the mix" : sourceId.c_str(), *heard);
    }
    return heard.has_value();
  }

  double levelBefore = 0.0;  // what a sound row heard before the first removal
  std::optional<Clock::time_point> takeAt;  // a timed take's time, on the steady clock
  Clock::time_point blankSince;  // when Program or Preview went blank

 private:
  uint16_t port_ = 0;
  std::unique_ptr<test::SrtSender> sender_;
  std::unique_ptr<test::TestListener> listener_;
  std::unique_ptr<test::CountedPictureReader> reader_;
};

// ---- the rows' parts --------------------------------------------------------------------

using Ref = InputReferences;

// The watched picture stops showing f: how long after the removal.
std::optional<Clock::duration> pictureLoses(Ref& t, Clock::time_point removedAt) {
  const std::optional<int64_t> at = t.notFAfter(removedAt);
  if (!at) return std::nullopt;
  return std::chrono::nanoseconds(*at - steadyNsOf(removedAt));
}

// The watched picture shows f again: how long after `from`.
std::optional<Clock::duration> pictureReturns(Ref& t, Clock::time_point from) {
  std::optional<int64_t> first;
  eventually(
      [&] {
        const std::vector<CountedPicture> after = t.picturesAfter(steadyNsOf(from));
        if (!after.empty()) first = after.front().atNs;
        return first.has_value();
      },
      kWaitFor);
  if (!first) return std::nullopt;
  return std::chrono::nanoseconds(*first - steadyNsOf(from));
}

// An event's delay after `since`, or none.
std::optional<Clock::duration> after(const std::optional<Clock::time_point>& at,
                                     Clock::time_point since) {
  if (!at) return std::nullopt;
  return *at - since;
}
std::optional<Clock::duration> after(const std::optional<test::EngineProcess::Arrival>& event,
                                     Clock::time_point since) {
  if (!event) return std::nullopt;
  return event->at - since;
}

// The Program or Preview row: `output` ("program" or "preview") chosen by
// `command` ("production.setProgram" or "production.setPreview").
Row chosenRow(const char* name, const std::string& output, const std::string& command) {
  Row row;
  row.name = name;
  row.setUp = [output, command](Ref& t) {
    t.ok(command, {{"inputId", "f"}});
    t.watch({{"source", output}});
    ASSERT_TRUE(t.movesAfter(Clock::now())) << output << " never showed f";
    EXPECT_EQ(t.production()[output], Json("f"));
  };
  row.lost = [output](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto removed = t.inputState("f", "removed", from);
    EXPECT_EQ(t.production()[output], nullptr) << "the state's " << output << " once f is gone";
    const auto blank = pictureLoses(t, removedAt);
    if (!removed || !blank) return std::optional<Clock::duration>();
    t.blankSince = removedAt + *blank;
    return std::optional<Clock::duration>(std::max(*removed - removedAt, *blank));
  };
  row.back = [output, command](Ref& t, size_t, Clock::time_point fLive) {
    // Not chosen again: the state says nothing is shown, and nothing of the
    // new f is.
    const Clock::time_point until = fLive + kUnchosenWatch;
    EXPECT_TRUE(t.watchedPast(until));
    const std::vector<CountedPicture> shown = t.picturesAfter(steadyNsOf(t.blankSince));
    EXPECT_TRUE(shown.empty()) << output << " shows the new f (" << shown.size()
                               << " pictures of it) while production.getState says "
                               << t.production()[output].dump();
    EXPECT_EQ(t.production()[output], nullptr);
    // Chosen again: the state and the picture show it.
    const Clock::time_point chosen = Clock::now();
    t.ok(command, {{"inputId", "f"}});
    EXPECT_EQ(t.production()[output], Json("f"));
    return pictureReturns(t, chosen);
  };
  row.moves = [](Ref& t, Clock::time_point) { return t.movesAfter(Clock::now()); };
  return row;
}

// A row whose reference is Program's picture with f drawn by `layout`.
Row programLayoutRow(const char* name, const std::function<void(Ref&)>& layout) {
  Row row;
  row.name = name;
  row.setUp = [layout](Ref& t) {
    layout(t);
    t.watch({{"source", "program"}});
    ASSERT_TRUE(t.movesAfter(Clock::now())) << "Program never showed f";
  };
  row.lost = [](Ref& t, size_t, Clock::time_point removedAt) {
    EXPECT_EQ(t.production()["program"], Json("g"));
    return pictureLoses(t, removedAt);
  };
  row.back = [](Ref& t, size_t, Clock::time_point fLive) {
    EXPECT_EQ(t.production()["program"], Json("g"));
    return pictureReturns(t, fLive);
  };
  row.moves = [](Ref& t, Clock::time_point fLive) { return t.movesAfter(fLive); };
  return row;
}

// A row whose reference is a frame surface of f's `source` frames.
Row surfaceRow(const char* name, const std::string& source) {
  Row row;
  row.name = name;
  row.setUp = [source](Ref& t) {
    t.watch({{"source", source}, {"sourceId", "f"}});
    ASSERT_TRUE(t.movesAfter(Clock::now())) << "the surface never showed f";
  };
  const auto state = [](const std::string& state) {
    return [state](const Json& d) {
      return d["pipelineId"] == "frames-watch" && d["state"] == state;
    };
  };
  // Frame surfaces send no events of their own: their pipelines' events tell.
  row.lost = [state](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto stopped = t.arrival("pipeline.stateChanged", state("stopped"), from);
    if (stopped) {
      EXPECT_EQ(stopped->message["data"]["reason"], Json("input f was removed"));
    }
    return after(stopped, removedAt);
  };
  row.back = [state](Ref& t, size_t from, Clock::time_point fLive) {
    return after(t.arrival("pipeline.stateChanged", state("playing"), from), fLive);
  };
  row.moves = [](Ref& t, Clock::time_point fLive) { return t.movesAfter(fLive); };
  return row;
}

std::vector<Row> rows() {
  std::vector<Row> all;

  // The sound of f as an audio source, with a gain, a send and processing
  // of its own.
  Row sound;
  sound.name = "SoundSource";
  sound.setUp = [](Ref& t) {
    const size_t mark = t.engine->messageCount();
    t.ok("audio.addSource", {{"sourceId", "s"}, {"input", "f"}});
    const Json master = {{"on", true}, {"level", 0.8}};
    t.ok("audio.setSource", {{"sourceId", "s"}, {"gain", 0.5}, {"sends", {{"master", master}}}});
    t.ok("audio.setProcessing", {{"sourceId", "s"}, {"eq", {{"enabled", true}}}});
    const auto heard = t.peak("s", mark, [](double db) { return db > -20.0; });
    ASSERT_TRUE(heard) << "s never sounded";
    t.levelBefore = *heard;
    std::printf("s sounds at %.1f dB\n", *heard);
  };
  sound.lost = [](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto error = t.sourceState("s", "error", from);
    const Json s = t.audioSource("s");
    EXPECT_EQ(s["state"], Json("error")) << s.dump();
    EXPECT_EQ(s["error"],
              Json("Input f's sound is gone — the source stays silent until an input f with "
                   "sound is added"));
    return after(error, removedAt);
  };
  sound.back = [](Ref& t, size_t from, Clock::time_point fLive) {
    const auto live = t.sourceState("s", "live", from);
    const Json s = t.audioSource("s");
    EXPECT_EQ(s["state"], Json("live")) << s.dump();
    // Its own settings stay: the controls, the pad's gain they make, and
    // the processing (which reports the level it takes in).
    EXPECT_EQ(s["controls"]["gain"], 0.5);
    EXPECT_EQ(s["controls"]["sends"]["master"], (Json{{"on", true}, {"level", 0.8}}));
    EXPECT_TRUE(
        eventually([&] { return t.audioSource("s")["gains"]["program"] == 0.4; }, kWaitFor))
        << t.audioSource("s").dump();
    EXPECT_TRUE(t.engine->waitForEvent("audio.levels", kWaitFor, [](const Json& d) {
      return d.contains(Json::json_pointer("/sources/s/inputPeak"));
    }, from)) << "its processing went";
    return after(live, fLive);
  };
  sound.moves = [](Ref& t, Clock::time_point) {
    return t.levelBack("s", t.levelBefore, t.engine->messageCount());
  };
  all.push_back(sound);

  // A scene's layer of f, with the whole scene watched.
  Row layer;
  layer.name = "SceneLayer";
  layer.setUp = [](Ref& t) {
    t.ok("scene.set", {{"sceneId", "sc"},
                       {"width", test::kCountedWidth},
                       {"height", test::kCountedHeight},
                       {"layers", {{{"source", "input"}, {"inputId", "f"}}}}});
    t.watch({{"source", "scene"}, {"sourceId", "sc"}});
    ASSERT_TRUE(t.movesAfter(Clock::now())) << "the scene never showed f";
  };
  const auto sceneError = [](const Json& error) {
    return [error](const Json& d) {
      return d["sceneId"] == "sc" && d["state"] == "running" && d["error"] == error;
    };
  };
  const Json noF = "No input f — the scene shows nothing of it until an input f is added";
  layer.lost = [sceneError, noF](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto said = t.arrival("scene.stateChanged", sceneError(noF), from);
    const Json sc = t.scene();
    EXPECT_EQ(sc["error"], noF);
    EXPECT_EQ(sc["layers"][0]["missing"], true) << sc.dump();
    return after(said, removedAt);
  };
  layer.back = [sceneError](Ref& t, size_t from, Clock::time_point fLive) {
    const auto said = t.arrival("scene.stateChanged", sceneError(nullptr), from);
    const Json sc = t.scene();
    EXPECT_EQ(sc["layers"][0]["missing"], false) << sc.dump();
    // Its place stays.
    EXPECT_EQ(sc["layers"][0]["x"], 0.0);
    EXPECT_EQ(sc["layers"][0]["width"], 1.0);
    return after(said, fLive);
  };
  layer.moves = [](Ref& t, Clock::time_point fLive) { return t.movesAfter(fLive); };
  all.push_back(layer);

  // A mirror of f, watched.
  Row mirror;
  mirror.name = "Mirror";
  mirror.setUp = [](Ref& t) {
    t.ok("input.addMirror", {{"inputId", "m"}, {"sourceInputId", "f"}});
    ASSERT_TRUE(t.reaches("m", "live"));
    t.watch({{"source", "input"}, {"sourceId", "m"}});
    ASSERT_TRUE(t.movesAfter(Clock::now())) << "the mirror never showed f";
  };
  mirror.lost = [](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto error = t.inputState("m", "error", from);
    EXPECT_EQ(t.entry("m")["state"], Json("error"));
    EXPECT_EQ(t.entry("m")["error"],
              Json("Input f was removed — the virtual input shows nothing until an input f is "
                   "added"));
    return after(error, removedAt);
  };
  mirror.back = [](Ref& t, size_t from, Clock::time_point fLive) {
    const auto live = t.inputState("m", "live", from);
    EXPECT_EQ(t.entry("m")["state"], Json("live"));
    return after(live, fLive);
  };
  mirror.moves = [](Ref& t, Clock::time_point fLive) { return t.movesAfter(fLive); };
  all.push_back(mirror);

  all.push_back(surfaceRow("InputSurface", "input"));
  all.push_back(surfaceRow("InputSourceSurface", "input-source"));
  all.push_back(chosenRow("Program", "program", "production.setProgram"));
  all.push_back(chosenRow("Preview", "preview", "production.setPreview"));

  // What followed f already.
  all.push_back(programLayoutRow("LayoutLayer", [](Ref& t) {
    t.ok("production.setProgram",
         {{"inputId", "g"},
          {"layers", {{{"inputId", "g"}, {"width", 0.5}, {"height", 0.5}}, {{"inputId", "f"}}}}});
  }));
  all.push_back(programLayoutRow("Overlay", [](Ref& t) {
    t.ok("production.setProgram", {{"inputId", "g"}});
    t.ok("production.setOverlays", {{"program", {{{"inputId", "f"}}}}});
  }));

  // A take of f timed for after its return.
  Row timed;
  timed.name = "TimedTake";
  timed.setUp = [](Ref& t) {
    t.ok("production.setProgram", {{"inputId", "g"}});
    t.watch({{"source", "program"}});
  };
  timed.beforeRemoval = [](Ref& t) {
    t.ok("production.setProgram", {{"inputId", "g"}});
    constexpr auto kLater = 4s * kSlow;
    const double now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    t.takeAt = Clock::now() + kLater;
    t.ok("production.setProgram",
         {{"inputId", "f"}, {"atMs", now + static_cast<double>(kLater / 1ms)}});
  };
  timed.lost = [](Ref& t, size_t, Clock::time_point) {
    EXPECT_EQ(t.production()["program"], Json("g")) << "the take still waits";
    return std::optional<Clock::duration>(Clock::duration::zero());
  };
  timed.back = [](Ref& t, size_t, Clock::time_point fLive) {
    const Clock::time_point due = std::max(fLive, *t.takeAt);
    const auto shown = pictureReturns(t, due);
    EXPECT_EQ(t.production()["program"], Json("f"));
    return shown;
  };
  timed.moves = [](Ref& t, Clock::time_point) { return t.movesAfter(*t.takeAt); };
  all.push_back(timed);

  // A tone heard while f is on Program, as the app lists it.
  Row follows;
  follows.name = "AudioFollowingProgram";
  follows.setUp = [](Ref& t) {
    const size_t mark = t.engine->messageCount();
    t.ok("audio.addSource", {{"sourceId", "t"},
                             {"testTone", Json::object()},
                             {"controls", {{"followsInputId", "f"}}}});
    t.ok("audio.setProgramInputs", {{"inputIds", {"f"}}});
    const auto heard = t.peak("", mark, [](double db) { return std::fabs(db + 6.0) < 0.5; });
    ASSERT_TRUE(heard) << "the tone never reached the program mix";
    t.levelBefore = *heard;
  };
  follows.lost = [](Ref& t, size_t, Clock::time_point) {
    EXPECT_EQ(t.audioSource("t")["onProgram"], true);
    return std::optional<Clock::duration>(Clock::duration::zero());
  };
  follows.back = [](Ref& t, size_t, Clock::time_point) {
    EXPECT_EQ(t.audioSource("t")["onProgram"], true);
    EXPECT_EQ(t.audioSource("t")["state"], Json("live"));
    return std::optional<Clock::duration>(Clock::duration::zero());
  };
  follows.moves = [](Ref& t, Clock::time_point) {
    return t.levelBack("", t.levelBefore, t.engine->messageCount());
  };
  all.push_back(follows);

  // An SRT camera on f's port: the port is free for the new f.
  Row network;
  network.name = "SrtInputOnTheSamePort";
  network.network = true;
  network.setUp = [](Ref&) {};
  network.lost = [](Ref& t, size_t from, Clock::time_point removedAt) {
    const auto removed = t.inputState("f", "removed", from);
    EXPECT_TRUE(t.entry("f").is_null());
    return after(removed, removedAt);
  };
  network.back = [](Ref& t, size_t, Clock::time_point) {
    EXPECT_EQ(t.entry("f")["state"], Json("live"));
    return std::optional<Clock::duration>(Clock::duration::zero());
  };
  network.moves = [](Ref& t, Clock::time_point) {
    const uint64_t frames = t.entry("f")["frames"].get<uint64_t>();
    return eventually([&] { return t.entry("f")["frames"].get<uint64_t>() > frames + 30; },
                      kWaitFor);
  };
  all.push_back(network);
  return all;
}

TEST_P(InputReferences, FollowsTheInputThroughItsRemovalAndReturn) {
  const Row& row = GetParam();
  size_t mark = engine->messageCount();
  addF(0);
  ASSERT_TRUE(inputState("f", "live", mark)) << "f never went live";
  row.setUp(*this);
  if (HasFatalFailure()) return;

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle == 0 ? "f added again with the same file"
                            : "f added again with another file");
    if (row.beforeRemoval) row.beforeRemoval(*this);
    mark = engine->messageCount();
    const Clock::time_point removedAt = Clock::now();
    ok("input.remove", {{"inputId", "f"}});
    const std::optional<Clock::duration> lost = row.lost(*this, mark, removedAt);
    ASSERT_TRUE(lost) << "the reference never told that f went";
    EXPECT_LE(*lost, kLossBound) << "told " << milliseconds(*lost) << " ms after the removal";
    std::printf("%s, round %d: the loss told %.0f ms after the removal\n", row.name, cycle + 1,
                milliseconds(*lost));

    mark = engine->messageCount();
    addF(cycle);
    const std::optional<Clock::time_point> fLive = inputState("f", "live", mark);
    ASSERT_TRUE(fLive) << "the new f never went live";
    const std::optional<Clock::duration> back = row.back(*this, mark, *fLive);
    ASSERT_TRUE(back) << "the reference never told that it is live again";
    EXPECT_LE(*back, kReturnBound) << "told " << milliseconds(*back)
                                   << " ms after the new f's first picture";
    std::printf("%s, round %d: live again %.0f ms after the new f's first picture (or its take)\n",
                row.name, cycle + 1, milliseconds(*back));
    EXPECT_TRUE(row.moves(*this, *fLive)) << "its pictures or its sound never came back";
  }
}

INSTANTIATE_TEST_SUITE_P(EachReference, InputReferences, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tolvan

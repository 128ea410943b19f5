// The device output requests through the real engine binary: what they read
// and refuse, the kinds this machine can and can't send to, playback-device
// lookups and starts waiting for Program that are stopped or superseded, and
// the keep-alive of Program and the program mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/OutputEngine.h"

namespace tolvan {
namespace {

using test::eventually;
using test::OutputEngine;
using test::refusal;
using namespace std::chrono_literals;

// One request and the refusal it must get. The name goes into the failure trace, as several rows
// share a command and a code.
struct RefusalRow {
  const char* name;
  const char* command;
  Json params;
  const char* code;
  std::string message;
  bool prefix = false;  // the message only begins so
};

// Builds just the two keys that refusal() answers are compared with. The comparison is of whole
// objects, so an additional or missing key fails it as a wrong text does.
Json error(const char* code, const std::string& message) {
  return {{"code", code}, {"message", message}};
}

// The rows share one engine, so an output left behind by a refusal would still be there for the
// next row. The plain start comes last, on the same engine, to show that the refusals before it
// didn't spoil it for a request that is valid.
TEST(OutputRequests, RefusalsAndFailuresLeaveNoOutputAndAPlainStartSendsProgram) {
  OutputEngine engine;
  // One byte over the limit of 64, and made of a permitted letter, so that the length is the sole
  // ground for refusing it.
  const std::string tooLong(65, 'a');
  const char* kBadId = "outputId must be letters, digits, _ or -";
  const std::vector<RefusalRow> rows = {
      {"a blank", "output.start", {{"outputId", "a b"}}, "BAD_REQUEST", kBadId},
      {"a dot", "output.start", {{"outputId", "a.b"}}, "BAD_REQUEST", kBadId},
      {"non-ASCII", "output.start", {{"outputId", "caf\xc3\xa9"}}, "BAD_REQUEST", kBadId},
      {"a dot, stop", "output.stop", {{"outputId", "a.b"}}, "BAD_REQUEST", kBadId},
      {"65 bytes",
       "output.start",
       {{"outputId", tooLong}},
       "BAD_REQUEST",
       "outputId must be a string of 1 to 64 characters"},
      {"no id", "output.stop", Json::object(), "BAD_REQUEST", "outputId is required"},
      {"sdi without deviceId",
       "output.start",
       {{"outputId", "x"}, {"kind", "sdi"}, {"sdiMode", "1080p25"}},
       "BAD_REQUEST",
       "deviceId (a devices.listSdiOutputs id) is required for an SDI output"},
      {"a mode written with a point",
       "output.start",
       {{"outputId", "x"}, {"kind", "sdi"}, {"deviceId", "fake:0"}, {"sdiMode", "1080p59.94"}},
       "BAD_REQUEST",
       "sdiMode must be one of devices.listSdiOutputs' modes"},
      {"ndi without ndiName",
       "output.start",
       {{"outputId", "x"}, {"kind", "ndi"}},
       "BAD_REQUEST",
       "ndiName is required for an NDI output"},
      {"scene without sceneId",
       "output.start",
       {{"outputId", "x"}, {"source", "scene"}},
       "BAD_REQUEST",
       "sceneId is required"},
      {"stop of an unknown id",
       "output.stop",
       {{"outputId", "nobody"}},
       "NOT_FOUND",
       "No output nobody"},
      {"ndi",
       "output.start",
       {{"outputId", "x"}, {"kind", "ndi"}, {"ndiName", "Studio"}},
       "UNSUPPORTED",
       "NDI output isn't available in the media engine: ",
       true},
      {"virtual camera",
       "output.start",
       {{"outputId", "x"}, {"kind", "virtualcam"}},
       "PIPELINE_START_FAILED",
       "Couldn't start the output: Virtual Camera is only available on Windows for now"},
      {"sdi without plug-in or switch",
       "output.start",
       {{"outputId", "x"}, {"kind", "sdi"}, {"deviceId", "fake:0"}},
       "UNSUPPORTED",
       "GStreamer's DeckLink plug-in (decklinkvideosink) isn't in this build"},
      {"portrait off",
       "output.start",
       {{"outputId", "x"}, {"source", "portrait"}},
       "NOT_FOUND",
       "Portrait Program isn't on"},
      {"a scene",
       "output.start",
       {{"outputId", "x"}, {"source", "scene"}, {"sceneId", "s"}},
       "NOT_FOUND",
       "No scene s"},
      {"an unknown bus",
       "output.start",
       {{"outputId", "x"}, {"kind", "audio"}, {"audioBus", "stage"}},
       "NOT_FOUND",
       "There's no audio bus \"stage\" in the mixer"},
      {"an unlisted playback device",
       "output.start",
       {{"outputId", "x"}, {"kind", "audio"}, {"deviceId", "desk-7"}, {"deviceName", "Desk"}},
       "PIPELINE_START_FAILED",
       "Couldn't start the output: \"Desk\" isn't connected"},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The long bound leaves time for rows that pass the parameter checks and go on to look for
    // something, such as the playback device "Desk".
    const Json answer = engine.engine->call(row.command, row.params, 30s);
    // Fatal, because the lines below read the error object, which has no meaning in a successful
    // answer.
    ASSERT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], row.code);
    EXPECT_EQ(answer["error"]["recoverable"], false);
    const std::string message = answer["error"]["message"];
    if (row.prefix) {
      // rfind from position 0 can match only at the very start, so 0 means that the message begins
      // with the row's text. The size check after it asks for some reason behind the colon, whose
      // wording may vary between machines.
      EXPECT_EQ(message.rfind(row.message, 0), 0u) << message;
      EXPECT_GT(message.size(), row.message.size());
    } else {
      EXPECT_EQ(message, row.message);
    }
    // Checked after each row and not once at the end, so a half-started output is blamed on the
    // request that left it.
    EXPECT_EQ(engine.outputs(), Json::array());
  }

  // Only an id: a surface output of Program, without sound.
  const Json answer = engine.start({{"outputId", "plain"}});
  // Fatal, since the fields checked next are those of a started output.
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const Json& started = answer["result"];
  EXPECT_EQ(started["outputId"], "plain");
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["kind"], "surface");
  EXPECT_EQ(started["source"], "program");
  EXPECT_EQ(started["sink"], "fakesink");
  EXPECT_EQ(started["camera"], nullptr);
  EXPECT_EQ(started["sdi"], nullptr);
  // Frames are counted twice. Passing 3 shows that pictures arrive at all; the second wait,
  // against a snapshot, shows that they keep coming. With a snapshot of 5, for example, it takes a
  // count of 6 or more to pass.
  ASSERT_TRUE(engine.waitFor("plain", [](const Json& entry) { return entry["frames"] > 3; }));
  const Json running = engine.output("plain");
  ASSERT_TRUE(engine.waitFor(
      "plain", [&running](const Json& entry) { return entry["frames"] > running["frames"]; }));
  // Read after frames have flowed, so the zero means an output without sound and not one that has
  // yet to begin.
  EXPECT_EQ(engine.output("plain")["audioBuffers"], 0);
  EXPECT_EQ(engine.stop("plain")["result"], (Json{{"outputId", "plain"}, {"stopped", true}}));
  EXPECT_EQ(engine.outputs(), Json::array());
  // The whole history is compared, so an extra state, such as an error or a second start, would
  // fail here too.
  EXPECT_EQ(engine.states("plain"), (std::vector<std::string>{"running", "stopped"}));
}

// The program mix is kept while an output with sound needs it, Program
// while any output does.
TEST(OutputRequests, ProgramAndTheMixLiveAsLongAsTheOutputsThatNeedThem) {
  // The order matters: the picture output starts first and outlives the sound output, so the mix
  // can be seen to go while Program is still in use.
  OutputEngine engine;
  ASSERT_EQ(engine.start({{"outputId", "picture"}})["success"], true);
  ASSERT_EQ(engine.start({{"outputId", "sound"}, {"kind", "audio"}})["success"], true);
  // Waits for sound to flow, so that the mix being retired below is one that really ran.
  ASSERT_TRUE(eventually([&] { return engine.output("sound")["audioBuffers"] > 3; }));

  EXPECT_EQ(engine.stop("sound")["success"], true);
  // Polled, as the answer to the stop needn't mean that the mix pipeline has already come down.
  ASSERT_TRUE(eventually([&] { return engine.pipelineReached("program-audio", "stopped"); }));
  const Json retired = engine.pipelineStates("program-audio").back();
  EXPECT_EQ(retired["reason"], "nothing records the program mix and no audio sources are left");
  // Not even "stopping" may have been reported, because the picture output still holds Program.
  EXPECT_FALSE(engine.pipelineReached("production", "stopping"));
  // A snapshot taken after the mix has gone. Frames must rise above it, which shows that Program
  // wasn't just left standing but still delivers.
  const Json picture = engine.output("picture");
  ASSERT_TRUE(eventually([&] { return engine.output("picture")["frames"] > picture["frames"]; }));

  // The last output goes, and with it the last need for Program.
  EXPECT_EQ(engine.stop("picture")["success"], true);
  ASSERT_TRUE(eventually([&] { return engine.pipelineReached("production", "stopped"); }));
  EXPECT_EQ(engine.pipelineStates("production").back()["reason"],
            "nothing records Program and no native inputs are left");
}

// Starts of an audio output waiting for its playback device list: a stop
// drops one, a new start of the id supersedes one. Both requests go out in
// one write, so the second is handled before the device list arrives.
TEST(OutputRequests, AStopOrANewStartDropsAStartLookingForItsDevice) {
  OutputEngine engine;
  // Written out by hand with a fixed request id, so two requests can share one write and each
  // answer can still be waited for by its id.
  const Json start = {
      {"type", "request"},
      {"id", "lookup"},
      {"command", "output.start"},
      {"params",
       {{"outputId", "desk"}, {"kind", "audio"}, {"deviceId", "desk-7"}, {"deviceName", "Desk"}}}};
  const Json stop = {{"type", "request"},
                     {"id", "stop"},
                     {"command", "output.stop"},
                     {"params", {{"outputId", "desk"}}}};
  // Requests are JSON texts each ended by a newline. Sending them with call() would wait for the
  // first answer before the second went out, and the lookup would be over by then.
  ASSERT_TRUE(engine.engine->sendRaw(start.dump() + "\n" + stop.dump() + "\n"));
  const Json lookupSuperseded =
      error("PIPELINE_START_FAILED",
            "Couldn't start the output: it was stopped or restarted while it looked for its sound "
            "device");
  // The stop succeeds though the output never ran: a start still looking for its device counts as
  // something to stop, unlike the unknown id that gets NOT_FOUND.
  const auto stopped = engine.engine->waitForResponse("stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["result"], (Json{{"outputId", "desk"}, {"stopped", true}}));
  const auto dropped = engine.engine->waitForResponse("lookup");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(refusal(*dropped), lookupSuperseded);
  // The keys it held are dropped with it.
  ASSERT_TRUE(eventually([&] { return engine.pipelineReached("program-audio", "stopped"); }));

  // The same outputId under a new request id: the first makes it supersede the earlier start, the
  // second keeps the two answers apart.
  Json again = start;
  again["id"] = "again";
  ASSERT_TRUE(engine.engine->sendRaw(start.dump() + "\n" + again.dump() + "\n"));
  const auto first = engine.engine->waitForResponse("lookup");
  const auto second = engine.engine->waitForResponse("again", 30s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(refusal(*first), lookupSuperseded);
  // The second went on to look and to build: nothing here plays "Desk".
  EXPECT_EQ(refusal(*second),
            error("PIPELINE_START_FAILED", "Couldn't start the output: \"Desk\" isn't connected"));
  EXPECT_EQ(engine.outputs(), Json::array());
}

// Without a compositor Program never comes: starts give up after 3 s, and a
// start waiting for it is dropped by a stop or a new start of its id.
TEST(OutputRequests, StartsWaitingForProgramThatNeverComes) {
  std::vector<std::string> plugins = test::leanPlugins();
  // Both are removed, since either one left in could give the engine a way to compose Program.
  std::erase_if(plugins,
                [](const std::string& name) { return name == "compositor" || name == "opengl"; });
  OutputEngine engine("lean-no-compositor", plugins);
  const Json waitSuperseded =
      error("PIPELINE_START_FAILED",
            "Couldn't start the output: it was stopped or restarted while it waited for Program");

  // A stop during the wait.
  const std::string waiting =
      engine.engine->request("output.start", {{"outputId", "b"}, {"kind", "audio"}});
  // The waiting start already holds the mix pipeline. This is checked before the stop, so that the
  // null expected afterwards is a real change.
  EXPECT_NE(engine.engine->call("audio.getState")["result"]["pipeline"], nullptr);
  EXPECT_EQ(engine.stop("b")["result"], (Json{{"outputId", "b"}, {"stopped", true}}));
  const auto dropped = engine.engine->waitForResponse(waiting);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(refusal(*dropped), waitSuperseded);
  ASSERT_TRUE(eventually(
      [&] { return engine.engine->call("audio.getState")["result"]["pipeline"].is_null(); }));

  // Giving up after 3 s; a second start of an id in the wait supersedes the
  // first.
  const auto began = std::chrono::steady_clock::now();
  // The clock is read before this request goes out, so the measured time can't come out shorter
  // than the wait itself. "a" has no rival and shows the plain timeout beside the contest over
  // "c".
  const std::string alone = engine.engine->request("output.start", {{"outputId", "a"}});
  const std::string first = engine.engine->request("output.start", {{"outputId", "c"}});
  const std::string second = engine.engine->request("output.start", {{"outputId", "c"}});
  const auto superseded = engine.engine->waitForResponse(first);
  ASSERT_TRUE(superseded);
  EXPECT_EQ(refusal(*superseded), waitSuperseded);
  const Json noProgram = error("PIPELINE_START_FAILED",
                               "Program couldn't start in the media engine, so there's nothing to "
                               "output");
  // The superseding start gets the same refusal as the undisturbed one: taking over an id doesn't
  // spare it the wait for Program.
  for (const std::string& id : {alone, second}) {
    const auto answer = engine.engine->waitForResponse(id, 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(refusal(*answer), noProgram);
  }
  // 100 ms short of the 3 s, as a margin for timing. A refusal given at once, after 200 ms say,
  // would fail.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  // Nothing started later, the stopped one included.
  EXPECT_EQ(engine.outputs(), Json::array());
  // No state at all, where an output that had run would show "running" and "stopped".
  EXPECT_EQ(engine.states("b"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvan

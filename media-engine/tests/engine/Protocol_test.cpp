// The control protocol through the real engine binary: connection, envelope,
// handshake, the runtime's own commands and its periodic events.
#include <gtest/gtest.h>

#include <cmath>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;

// Yields null when the response has no error, so on a success the code and message comparisons
// fail as ordinary mismatches instead of throwing.
Json errorOf(const Json& response) { return response.value("error", Json()); }

TEST(EngineConnected, IsTheFirstLineAndCarriesTheToken) {
  // A token without a value must come back as null and an empty one as "", so the two stay
  // distinguishable to the client.
  struct Case {
    std::optional<std::string> token;
    Json expected;
  } cases[] = {
      {std::nullopt, nullptr},
      {"", ""},
      {"s3cret", "s3cret"},
  };
  for (const auto& c : cases) {
    EngineOptions options;
    options.env["TOLVAN_MEDIA_ENGINE_TOKEN"] = c.token;
    EngineProcess engine(options);
    ASSERT_TRUE(engine.start());
    // The wait accepts the event at any position and guarantees that messages() is not empty;
    // front() then demands that nothing was sent before it.
    ASSERT_TRUE(engine.waitForEvent("engine.connected"));
    const Json first = engine.messages().front();
    EXPECT_EQ(first["event"], "engine.connected");
    EXPECT_EQ(first["data"]["token"], c.expected);
    EXPECT_EQ(first["data"]["engineVersion"], "0.1.0");
    EXPECT_EQ(first["data"]["protocolVersion"], 1);
    EXPECT_EQ(first["data"]["pid"], engine.pid());
    EXPECT_TRUE(engine.waitForLog("Connected via stdio"));
  }
}

// Each test gets an engine of its own that has been started but not greeted: a test that needs
// commands behind the handshake calls hello() itself.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.start()); }
  // Some tests, such as EnvelopeRules, never complete a handshake, so engine.shutdown has to end
  // the process with exit code 0 before engine.hello as well as after it.
  void TearDown() override {
    engine_.call("engine.shutdown");
    EXPECT_EQ(engine_.waitForExit(), 0);
  }
  EngineProcess engine_;
};

// Runs without a handshake to pin the order of the checks: type and id first, then command and
// params, then the handshake. That is why a ping with null params gets BAD_REQUEST, while a
// well-formed ping and the unknown "no.such" both get HANDSHAKE_REQUIRED.
TEST_F(ProtocolTest, EnvelopeRules) {
  // Messages the engine must ignore, with the warning each one logs.
  struct Ignored {
    std::string line;
    std::string log;
  } ignored[] = {
      {R"({"type":"event","id":"i1","command":"engine.ping"})",
       "Ignored a message that is not a request"},
      {R"({"id":"i2","command":"engine.ping"})", "Ignored a message that is not a request"},
      {R"({"type":"request","id":"","command":"engine.ping"})",
       "Ignored a request without a string id"},
      {R"({"type":"request","id":7,"command":"engine.ping"})",
       "Ignored a request without a string id"},
  };
  // Sent raw because no answer will come that a call could wait for.
  for (const auto& c : ignored) ASSERT_TRUE(engine_.sendRaw(c.line + "\n"));

  struct Refused {
    std::string line;
    std::string code;
    std::string message;
  } refused[] = {
      {R"({"type":"request","id":"a"})", "BAD_REQUEST", "Request has no command"},
      {R"({"type":"request","id":"b","command":5})", "BAD_REQUEST", "Request has no command"},
      {R"({"type":"request","id":"c","command":"engine.ping","params":null})", "BAD_REQUEST",
       "params must be an object"},
      {R"({"type":"request","id":"d","command":"engine.ping","params":[]})", "BAD_REQUEST",
       "params must be an object"},
      {R"({"type":"request","id":"e","command":"engine.ping"})", "HANDSHAKE_REQUIRED",
       "Send engine.hello first"},
      {R"({"type":"request","id":"f","command":"no.such"})", "HANDSHAKE_REQUIRED",
       "Send engine.hello first"},
  };
  // All the requests go out before any answer is read. Answers are then looked up by id, so their
  // order is not part of the test.
  for (const auto& c : refused) ASSERT_TRUE(engine_.sendRaw(c.line + "\n"));
  for (const auto& c : refused) {
    const Json id = Json::parse(c.line)["id"];
    const auto response = engine_.waitForResponse(id);
    ASSERT_TRUE(response) << c.line;
    EXPECT_EQ((*response)["success"], false);
    EXPECT_EQ(errorOf(*response)["code"], c.code) << c.line;
    EXPECT_EQ(errorOf(*response)["message"], c.message) << c.line;
    EXPECT_EQ(errorOf(*response)["recoverable"], false) << c.line;
  }
  for (const auto& c : ignored) EXPECT_TRUE(engine_.waitForLog(c.log)) << c.line;
  // The ignored lines went out ahead of the refused ones, whose answers are in by now. A message
  // without an id reads as "" here and passes.
  for (const auto& m : engine_.messages()) {
    const std::string id = m.value("id", "");
    EXPECT_TRUE(id != "i1" && id != "i2") << "ignored messages get no answer";
  }
}

TEST_F(ProtocolTest, Handshake) {
  // The type is checked before the value: "1" is a string and 1.0 a floating-point number, so both
  // are refused as not an integer, while 2 and -1 are integers and reach the version comparison.
  struct Case {
    Json params;
    std::string code;  // empty: success
    std::string message;
  } cases[] = {
      {Json::object(), "BAD_REQUEST", "protocolVersion (integer) is required"},
      {{{"protocolVersion", "1"}}, "BAD_REQUEST", "protocolVersion (integer) is required"},
      {{{"protocolVersion", 1.0}}, "BAD_REQUEST", "protocolVersion (integer) is required"},
      {{{"protocolVersion", 2}}, "PROTOCOL_MISMATCH", "Engine speaks protocol 1, client speaks 2"},
      {{{"protocolVersion", -1}}, "PROTOCOL_MISMATCH",
       "Engine speaks protocol 1, client speaks -1"},
      // Its low 32 bits are 1: only the whole value may decide.
      {{{"protocolVersion", 4294967297ULL}}, "PROTOCOL_MISMATCH",
       "Engine speaks protocol 1, client speaks 4294967297"},
  };
  // Every case goes to the same engine, so a refused hello must also leave it able to answer the
  // next one.
  for (const auto& c : cases) {
    const Json r = engine_.call("engine.hello", c.params);
    EXPECT_EQ(r["success"], false) << c.params;
    EXPECT_EQ(errorOf(r)["code"], c.code) << c.params;
    EXPECT_EQ(errorOf(r)["message"], c.message) << c.params;
    EXPECT_EQ(errorOf(r)["recoverable"], false);
  }
  EXPECT_EQ(errorOf(engine_.call("engine.ping"))["code"], "HANDSHAKE_REQUIRED")
      << "a failed hello leaves the handshake undone";

  const Json hello = engine_.hello();
  ASSERT_EQ(hello["success"], true) << hello;
  const Json& result = hello["result"];
  EXPECT_EQ(result["engineVersion"], "0.1.0");
  EXPECT_EQ(result["protocolVersion"], 1);
  EXPECT_EQ(result["platform"], "linux");
  EXPECT_EQ(result["pid"], engine_.pid());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_TRUE(result["gstreamerVersion"].get<std::string>().rfind("1.", 0) == 0);
  EXPECT_TRUE(result["gstreamerVersionString"].get<std::string>().rfind("GStreamer ", 0) == 0);
  EXPECT_EQ(result["startedAt"].get<std::string>().size(), 24u);
  EXPECT_TRUE(engine_.waitForLog("Handshake complete with client"));
  // A second hello on a connection that is already greeted succeeds too, and the client name it
  // gives appears in the log line.
  const Json named = engine_.call("engine.hello", {{"protocolVersion", 1}, {"client", "studio"}});
  EXPECT_EQ(named["success"], true);
  EXPECT_TRUE(engine_.waitForLog("Handshake complete with studio"));
}

TEST_F(ProtocolTest, RuntimeCommandsAfterHandshake) {
  ASSERT_EQ(engine_.hello()["success"], true);

  const Json ping = engine_.call("engine.ping");
  ASSERT_TRUE(ping["result"]["uptimeMs"].is_number_integer()) << ping;
  EXPECT_GE(ping["result"]["uptimeMs"].get<int64_t>(), 0);

  const Json clock1 = engine_.call("engine.clock");
  const Json clock2 = engine_.call("engine.clock");
  ASSERT_TRUE(clock1["result"]["monotonicNs"].is_number_integer()) << clock1;
  // Equal readings are allowed: the clock must not run backwards, but two calls may fall on the
  // same tick. The first call has returned before the second is sent, so their order is certain.
  EXPECT_LE(clock1["result"]["monotonicNs"].get<uint64_t>(),
            clock2["result"]["monotonicNs"].get<uint64_t>());

  // An empty command is still a string, so it passes the envelope check that refuses a missing one
  // and fails only at the lookup, with nothing after the colon.
  struct Unknown {
    std::string command;
    std::string message;
  } unknown[] = {{"", "Unknown command: "}, {"no.such", "Unknown command: no.such"}};
  for (const auto& c : unknown) {
    const Json r = engine_.call(c.command);
    EXPECT_EQ(errorOf(r)["code"], "UNKNOWN_COMMAND");
    EXPECT_EQ(errorOf(r)["message"], c.message);
    EXPECT_EQ(errorOf(r)["recoverable"], false);
  }

  // Duplicate ids are not checked: both requests are answered.
  ASSERT_TRUE(engine_.sendRaw(
      "{\"type\":\"request\",\"id\":\"dup\",\"command\":\"engine.ping\"}\n"
      "{\"type\":\"request\",\"id\":\"dup\",\"command\":\"engine.ping\"}\n"
      "{\"type\":\"request\",\"id\":\"last\",\"command\":\"engine.ping\"}\n"));
  // The answer to the last request serves as a barrier: once it is in, the answers to both earlier
  // ones can be counted.
  ASSERT_TRUE(engine_.waitForResponse("last"));
  int dups = 0;
  for (const auto& m : engine_.messages()) dups += m.value("id", "") == "dup";
  EXPECT_EQ(dups, 2);
}

TEST_F(ProtocolTest, SetLogLevel) {
  ASSERT_EQ(engine_.hello()["success"], true);
  // Names are accepted all in lower case or all in upper case, not mixed, and answered in upper
  // case. The order matters: "error" comes last and leaves the engine at the level the steps below
  // rely on.
  struct Case {
    Json level;
    std::string answer;  // empty: refused
  } cases[] = {
      {"warning", "WARNING"}, {"DEBUG", "DEBUG"}, {"Debug", ""}, {3, ""}, {nullptr, ""},
      {"error", "ERROR"},
  };
  for (const auto& c : cases) {
    const Json r = engine_.call("engine.setLogLevel", {{"level", c.level}});
    if (c.answer.empty()) {
      EXPECT_EQ(errorOf(r)["code"], "BAD_REQUEST") << c.level;
      EXPECT_EQ(errorOf(r)["message"], "level must be one of debug, info, warning, error, fatal");
    } else {
      EXPECT_EQ(r["result"], Json({{"level", c.answer}})) << c.level;
    }
  }
  // At ERROR a warning is neither written nor forwarded.
  engine_.sendRaw("[\"not an object\"]\n");
  // The protocol error event is sent whatever the log level. Waiting for it shows that the line
  // was handled while the level was still ERROR, before the next call lowers it to info.
  ASSERT_TRUE(engine_.waitForEvent("engine.protocolError"));
  engine_.call("engine.setLogLevel", {{"level", "info"}});
  engine_.sendRaw("[\"second\"]\n");
  ASSERT_TRUE(engine_.waitForLog("Protocol error: Message is not a JSON object: [\"second\"]"));
  // The engine's own wording is "not a JSON object", so "not an object" can come only from the
  // first line's payload, and the warning about "second" does not match.
  for (const auto& l : engine_.logLines()) {
    EXPECT_EQ(l["message"].get<std::string>().find("not an object"), std::string::npos);
  }
  for (const auto& e : engine_.events("engine.log")) {
    EXPECT_EQ(e["message"].get<std::string>().find("not an object"), std::string::npos);
  }
}

TEST_F(ProtocolTest, EveryLineIsOneObjectWithSortedKeys) {
  ASSERT_EQ(engine_.hello()["success"], true);
  engine_.call("engine.ping");
  engine_.call("no.such");
  // With the heartbeat the lines checked below include a periodic event besides successful and
  // failed responses.
  ASSERT_TRUE(engine_.waitForEvent("engine.heartbeat"));
  for (const std::string& line : engine_.rawMessages()) {
    // The last argument turns exceptions off: a malformed line gives a discarded value, which
    // fails the is_object check and gets printed.
    const Json parsed = Json::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << line;
    // Writing the parsed object again must give the same bytes, so extra spaces or keys in another
    // order would show as a difference.
    EXPECT_EQ(dumpJson(parsed), line) << "compact, keys in byte order";
  }
}

TEST_F(ProtocolTest, HeartbeatAndMetrics) {
  ASSERT_EQ(engine_.hello()["success"], true);
  ASSERT_TRUE(engine_.waitForEvent("engine.metrics", 10s));
  ASSERT_TRUE(engine_.waitForEvent("engine.heartbeat", 10s,
                                   [](const Json& d) { return d["seq"] == 3; }));
  const auto beats = engine_.events("engine.heartbeat");
  for (size_t i = 0; i < beats.size(); ++i) {
    // Numbering starts at 1 and has no gaps: the first beat has seq 1, the third seq 3. More than
    // three may have arrived by now.
    EXPECT_EQ(beats[i]["seq"], i + 1);
    EXPECT_EQ(beats[i]["probing"], false);
    EXPECT_EQ(beats[i]["pipelines"], 0);
    EXPECT_TRUE(beats[i]["uptimeMs"].is_number_integer());
    if (i > 0) {
      EXPECT_GT(beats[i]["uptimeMs"], beats[i - 1]["uptimeMs"]);
    }
  }
  const Json metrics = engine_.events("engine.metrics").front();
  // The count covers the six keys checked below. A figure that is not available is sent as null,
  // not left out, and a new key has to be added here.
  EXPECT_EQ(metrics.size(), 6u);
  ASSERT_TRUE(metrics["cpuPercent"].is_number()) << metrics;
  const double cpu = metrics["cpuPercent"].get<double>();
  // 12.3 gives 123 and passes; 12.34 gives 123.4, which rounds to 123 and fails. The comparison
  // tolerates the tiny error of binary fractions.
  EXPECT_DOUBLE_EQ(cpu * 10, std::round(cpu * 10)) << "one decimal";
  EXPECT_TRUE(metrics["systemCpuPercent"].is_null());
  EXPECT_TRUE(metrics["workingSetBytes"].is_null());
  EXPECT_TRUE(metrics["gpu"].is_null());
  EXPECT_EQ(metrics["gpuNote"], "Per-process GPU utilization is not available on this platform");
  EXPECT_EQ(metrics["powerThrottling"], "not applicable");
}

TEST_F(ProtocolTest, LogForwardingIsRateLimited) {
  // Past the first second the start-up window has closed, so the burst below
  // opens a window of its own.
  ASSERT_TRUE(engine_.waitForEvent("engine.heartbeat"));
  std::string burst;
  // Each line is a JSON array, so each causes one protocol error event and one warning. They go
  // out in a single write to fall into the same window.
  for (int i = 0; i < 25; ++i) burst += "[" + std::to_string(i) + "]\n";
  ASSERT_TRUE(engine_.sendRaw(burst));
  ASSERT_TRUE(engine_.waitForEvent("engine.protocolError", test::kWait,
                                   [](const Json& d) { return d["message"] == "Message is not a JSON object: [24]"; }));
  // The next beat may already be on its way when seq is read. Waiting for seq + 2 ensures that a
  // whole interval between beats passes, so the burst's window is over.
  const int64_t seq = engine_.events("engine.heartbeat").back()["seq"];
  ASSERT_TRUE(engine_.waitForEvent("engine.heartbeat", 10s,
                                   [&](const Json& d) { return d["seq"] == seq + 2; }));
  // The limit applies to forwarded log messages only: all 25 protocol errors arrive, but just 20
  // of their warnings. The end of the window alone sends no notice about the other 5.
  EXPECT_EQ(engine_.events("engine.protocolError").size(), 25u);
  EXPECT_EQ(engine_.events("engine.log").size(), 20u);

  // The next warning after the window brings out the notice about the suppressed ones, ahead of
  // itself.
  ASSERT_TRUE(engine_.sendRaw("[\"after\"]\n"));
  ASSERT_TRUE(engine_.waitForEvent("engine.log", 10s, [](const Json& d) {
    return d["message"] == "Protocol error: Message is not a JSON object: [\"after\"]";
  }));
  const auto logs = engine_.events("engine.log");
  // 20 forwarded from the burst, then the notice at index 20 and the new warning at index 21.
  ASSERT_EQ(logs.size(), 22u);
  EXPECT_EQ(logs[20], Json({{"level", "WARNING"},
                            {"subsystem", "ENGINE"},
                            {"message",
                             "5 log messages were not forwarded (rate limit) — see the engine "
                             "log"}}));
  EXPECT_EQ(logs[0]["subsystem"], "IPC");
  EXPECT_EQ(logs[0]["level"], "WARNING");
}

}  // namespace
}  // namespace tolvan

// How the real engine ends: each way in, exactly once, with its exit code.
#include <gtest/gtest.h>

#include <csignal>

#include "support/EngineProcess.h"

namespace tolvan {
namespace {

using test::EngineOptions;
using test::EngineProcess;
using namespace std::chrono_literals;

enum class Way { Request, Sigterm, Sigint, CloseStdin, CloseSocket };

struct Case {
  const char* name;
  Way way;
  std::string reason;
};

class ShutdownWays : public ::testing::TestWithParam<Case> {};

TEST_P(ShutdownWays, EndsOnceCleanlyWithCodeZero) {
  const Case& c = GetParam();
  EngineOptions options;
  if (c.way == Way::CloseSocket) options.ipc = EngineOptions::Ipc::Socket;
  EngineProcess engine(options);
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);

  switch (c.way) {
    case Way::Request: {
      const Json r = engine.call("engine.shutdown");
      EXPECT_EQ(r["result"], Json::object());
      break;
    }
    case Way::Sigterm: engine.signal(SIGTERM); break;
    case Way::Sigint: engine.signal(SIGINT); break;
    case Way::CloseStdin:
    case Way::CloseSocket: engine.closeConnection(); break;
  }
  EXPECT_EQ(engine.waitForExit(10s), 0);
  EXPECT_TRUE(engine.waitForLog("Shutting down: " + c.reason));
  EXPECT_TRUE(engine.waitForLog("Shut down cleanly (exit code 0)"));
  if (c.way != Way::CloseSocket) {
    // Over a closed socket the event's write fails quietly.
    const auto events = engine.events("engine.shuttingDown");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], Json({{"reason", c.reason}}));
  }
  int shuttingLines = 0;
  for (const auto& l : engine.logLines()) {
    shuttingLines += l["message"].get<std::string>().rfind("Shutting down: ", 0) == 0;
  }
  EXPECT_EQ(shuttingLines, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ShutdownWays,
    ::testing::Values(Case{"request", Way::Request, "requested by Electron"},
                      Case{"sigterm", Way::Sigterm, "signal"},
                      Case{"sigint", Way::Sigint, "signal"},
                      Case{"stdin", Way::CloseStdin, "IPC closed: peer closed the connection"},
                      Case{"socket", Way::CloseSocket, "IPC closed: peer closed the connection"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Shutdown, BeforeHandshakeAndOnlyTheFirstRequestCounts) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.waitForEvent("engine.connected"));
  // Everything in one write, so that the requests behind the shutdown reach
  // the main loop in the same iteration and meet the shutting-down guard.
  std::string burst = "{\"type\":\"request\",\"id\":\"s1\",\"command\":\"engine.shutdown\"}\n";
  for (int i = 0; i < 20; ++i) {
    burst += "{\"type\":\"request\",\"id\":\"h" + std::to_string(i) +
             "\",\"command\":\"engine.hello\",\"params\":{\"protocolVersion\":1}}\n";
  }
  ASSERT_TRUE(engine.sendRaw(burst));
  // The signal follows the shutdown it must not override.
  ASSERT_TRUE(engine.waitForResponse("s1"));
  engine.signal(SIGINT);
  EXPECT_EQ(engine.waitForExit(10s), 0);
  EXPECT_EQ(engine.events("engine.shuttingDown").size(), 1u);
  EXPECT_TRUE(engine.waitForLog("Shutting down: requested by Electron"));
  for (const auto& m : engine.messages()) {
    if (m.value("type", "") != "response" || m["id"] == "s1") continue;
    EXPECT_EQ(m["error"]["code"], "SHUTTING_DOWN") << m;
    EXPECT_EQ(m["error"]["message"], "The engine is shutting down");
    EXPECT_EQ(m["error"]["recoverable"], true);
  }
}

// An engine that dies mid-session is a failed call to the app talking to it
// over stdio, never a broken-pipe signal that ends the app (here the test).
TEST(Shutdown, AnEngineGoneFailsTheNextCallWithoutEndingItsApp) {
  EngineProcess engine;
  ASSERT_TRUE(engine.start());
  ASSERT_EQ(engine.hello()["success"], true);
  engine.signal(SIGKILL);
  EXPECT_EQ(engine.waitForExit(10s), 128 + SIGKILL);
  EXPECT_FALSE(engine.send({{"type", "request"}, {"id", "late"}, {"command", "engine.hello"}}));
  EXPECT_NE(engine.call("engine.getCapabilities", Json::object(), 1s)["success"], true);
}

}  // namespace
}  // namespace tolvan

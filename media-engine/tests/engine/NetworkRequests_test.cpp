// "input.addNetwork" and "input.setNetwork" through the real binary: what
// is refused with which code and text, a listener that waits without a
// sender, and an engine without the SRT plug-in. Each case runs an engine
// of its own, in parallel.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "engine/NetworkEngine.h"
#include "support/LeanRegistry.h"

namespace tolvan {
namespace {

using test::NetworkEngine;
using namespace std::chrono_literals;

// Checks the code and the text separately with EXPECT, so a mismatch prints `what` with the whole
// answer and a table of cases still runs to its end.
void expectRefused(const Json& response, const std::string& code, const std::string& message,
                   const std::string& what) {
  EXPECT_EQ(response["success"], false) << what << ": " << response.dump();
  EXPECT_EQ(response["error"]["code"], code) << what << ": " << response.dump();
  EXPECT_EQ(response["error"]["message"], message) << what << ": " << response.dump();
}

TEST(NetworkRequests, RefusalsCarryTheirCodeAndText) {
  NetworkEngine net;
  const uint16_t port = NetworkEngine::freePort();
  const std::string p = std::to_string(port);
  // Stays for the whole test: later cases need its port taken and its id known as a network input.
  const Json added = net.add("n", port, {{"name", "Cam 1"}});
  ASSERT_EQ(added["success"], true) << added.dump();
  EXPECT_EQ(added["result"], (Json{{"inputId", "n"}, {"port", port}}));
  EXPECT_TRUE(net.engine->waitForLog("Network camera n (Cam 1): srt listening on port " + p +
                                     ", 80 ms latency, unencrypted"));
  // An input that isn't a network one: its id blocks an "input.addNetwork", yet "input.setNetwork"
  // answers NOT_FOUND for it.
  ASSERT_EQ(net.engine->call("input.addTestSignal",
                             {{"inputId", "t"}, {"width", 320}, {"height", 180}})["success"],
            true);

  // A port no input holds, so a refusal on it must come from the parameter under test. The refused
  // adds name "m" as well, and the accepted one below reuses both, which works only if the
  // refusals left neither claimed.
  const uint16_t other = NetworkEngine::freePort();
  struct Case {
    const char* what;
    const char* command;
    Json params;
    const char* code;
    std::string message;
  };
  // Values sit close to the limits where there is one: nine characters against a minimum of ten,
  // and 9223372036854775808, one above the largest signed 64-bit number. 1.0 is refused although
  // it is whole, because JSON holds it as a float. A signalLossMs of 2000 alone is refused too, as
  // relistenMs is compared even when the request doesn't give it.
  const Case cases[] = {
      {"no port", "input.addNetwork", {{"inputId", "m"}}, "BAD_REQUEST", "port is required"},
      {"a privileged port", "input.addNetwork", {{"inputId", "m"}, {"port", 80}}, "BAD_REQUEST",
       "port must be an integer from 1024 to 65535"},
      {"a short passphrase", "input.addNetwork",
       {{"inputId", "m"}, {"port", other}, {"passphrase", "012345678"}}, "BAD_REQUEST",
       "passphrase must be 10 to 79 characters"},
      {"relisten not after signal loss", "input.addNetwork",
       {{"inputId", "m"}, {"port", other}, {"signalLossMs", 2000}}, "BAD_REQUEST",
       "relistenMs must be longer than signalLossMs"},
      {"a port in use", "input.addNetwork", {{"inputId", "m"}, {"port", port}}, "BAD_REQUEST",
       "Port " + p + " is already used by input n"},
      {"an id in use", "input.addNetwork", {{"inputId", "t"}, {"port", other}}, "BAD_REQUEST",
       "Input t already exists"},
      {"a fractional offset", "input.setNetwork", {{"inputId", "n"}, {"clockOffsetNs", 1.0}},
       "BAD_REQUEST", "clockOffsetNs must be an integer (nanoseconds)"},
      {"a null offset", "input.setNetwork", {{"inputId", "n"}, {"clockOffsetNs", nullptr}},
       "BAD_REQUEST", "clockOffsetNs must be an integer (nanoseconds)"},
      {"an offset past signed 64 bits", "input.setNetwork",
       {{"inputId", "n"}, {"clockOffsetNs", uint64_t{9223372036854775808ull}}}, "BAD_REQUEST",
       "clockOffsetNs must be an integer (nanoseconds)"},
      {"a latency out of range", "input.setNetwork", {{"inputId", "n"}, {"latencyMs", 10}},
       "BAD_REQUEST", "latencyMs must be an integer from 20 to 1000"},
      {"a test signal", "input.setNetwork", {{"inputId", "t"}, {"clockOffsetNs", 5}}, "NOT_FOUND",
       "No network input t"},
      {"no input", "input.setNetwork", {{"inputId", "x"}}, "NOT_FOUND", "No network input x"},
  };
  for (const Case& c : cases) {
    expectRefused(net.engine->call(c.command, c.params), c.code, c.message, c.what);
  }

  struct Accepted {
    const char* what;
    const char* command;
    Json params;
  };
  // The near side of the same limits. 9223372036854775807 is passed as unsigned and still fits, so
  // the value decides and not the JSON number's signedness. A request that changes nothing
  // succeeds when the input exists.
  const Accepted accepted[] = {
      {"a ten-byte passphrase", "input.addNetwork",
       {{"inputId", "m"}, {"port", other}, {"passphrase", "0123456789"}}},
      {"the largest offset, unsigned", "input.setNetwork",
       {{"inputId", "n"}, {"clockOffsetNs", uint64_t{9223372036854775807ull}}}},
      {"the smallest offset", "input.setNetwork",
       {{"inputId", "n"}, {"clockOffsetNs", std::numeric_limits<int64_t>::min()}}},
      {"neither change", "input.setNetwork", {{"inputId", "n"}}},
  };
  for (const Accepted& a : accepted) {
    const Json response = net.engine->call(a.command, a.params);
    EXPECT_EQ(response["success"], true) << a.what << ": " << response.dump();
  }
  // The parentheses are empty because "m" was added without a name.
  EXPECT_TRUE(net.engine->waitForLog("Network camera m (): srt listening on port " +
                                     std::to_string(other) + ", 80 ms latency, encrypted"));
}

// The add itself succeeds and the failed bind shows up later as a state event, so the error has to
// be waited for.
TEST(NetworkRequests, AFailingListenerKeepsItsPort) {
  NetworkEngine net;
  const uint16_t port = NetworkEngine::freePort();
  // Something else holds the port: the listener can't bind it.
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(net.add("n", port)["success"], true);
  const Json failed = net.waitForState("n", "error");
  // Closed only after the wait, or the listener could bind after all. From here the system has the
  // port free again, so the refusal of "m" can only come from the engine still counting it as n's.
  close(taken);
  ASSERT_FALSE(failed.is_null());
  expectRefused(net.add("m", port), "BAD_REQUEST",
                "Port " + std::to_string(port) + " is already used by input n", "while n fails");
}

TEST(NetworkRequests, AListenerWithoutASenderWaitsPastTheWatchdog) {
  NetworkEngine net;
  ASSERT_EQ(net.add("n", NetworkEngine::freePort())["success"], true);
  // An opening input without a picture is failed after 15 s, unless its
  // signal is known to be absent, as a listener's is.
  EXPECT_TRUE(net.waitForState("n", "error", 17s).is_null());
  EXPECT_FALSE(net.everFailed("n"));
  const Json report = net.inputReport("n");
  EXPECT_EQ(report["state"], "starting") << report.dump();
  EXPECT_TRUE(report["capture"].is_null()) << report.dump();
  EXPECT_TRUE(report["error"].is_null()) << report.dump();
  EXPECT_EQ(report["decoder"], "srt") << report.dump();
}

TEST(NetworkRequests, WithoutTheSrtPluginNetworkCamerasAreUnsupported) {
  std::vector<std::string> plugins;
  // The lean list with just this plug-in left out, so its absence is what the refusal shows.
  for (const std::string& plugin : test::leanPlugins()) {
    if (plugin != "srt") plugins.push_back(plugin);
  }
  test::EngineOptions options;
  // Turned off so that the profile in `env` is the one used, as in networkProfile().
  options.leanRegistry = false;
  options.env = test::registryProfileEnv("lean-without-srt", plugins);
  NetworkEngine net(std::move(options));
  // Refused in the answer to the add, unlike a port that can't be bound, which fails afterwards.
  expectRefused(net.add("n", NetworkEngine::freePort()), "UNSUPPORTED",
                "Network cameras aren't available: this engine has no \"srtsrc\" element",
                "without srt");
}

}  // namespace
}  // namespace tolvan

// The engine's command line, run through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/Json.h"
#include "support/BuildPaths.h"
#include "support/RunProcess.h"

namespace tolvan {
namespace {

// Compared byte for byte with the engine's whole output, final newline included.
const std::string kUsage =
    "Usage: tolvan-media-engine --ipc <pipe-path|socket-path|stdio> "
    "[--log-level debug|info|warning|error|fatal]\n"
    "       tolvan-media-engine --version\n";

// The arguments are taken by value, so putting the binary's path in front leaves the caller's
// table as it was.
test::ProcessResult runEngine(std::vector<std::string> args) {
  args.insert(args.begin(), test::engineBinaryPath());
  return test::runProcess(args);
}

TEST(CommandLine, UsageTextIsExactly145Bytes) { EXPECT_EQ(kUsage.size(), 145u); }

// Arguments take effect from left to right: "--help --bogus" prints the usage and exits with 0,
// while "--bogus --version" stops at the unknown argument with 2. An option that lacks its value
// counts as unknown, but an empty or unaccepted value gets the usage alone. Level names must match
// exactly, so "Info" and "warn" are refused.
TEST(CommandLine, ArgumentTable) {
  const std::string version = "{\"engineVersion\":\"0.1.0\",\"protocolVersion\":1}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"--version"}, 0, version, ""},
      {{"-h"}, 0, "", kUsage},
      {{"--help", "--bogus"}, 0, "", kUsage},
      {{"--ipc", "/tmp/x.sock", "--version"}, 0, version, ""},
      {{"--bogus", "--version"}, 2, "", "Unknown argument: --bogus\n" + kUsage},
      {{"--ipc"}, 2, "", "Unknown argument: --ipc\n" + kUsage},
      {{"--ipc", ""}, 2, "", kUsage},
      {{"--ipc", "/tmp/x.sock", "--ipc", ""}, 2, "", kUsage},
      {{"--ipc=stdio"}, 2, "", "Unknown argument: --ipc=stdio\n" + kUsage},
      {{"--ipc", "stdio", "--log-level", "Info"}, 2, "", kUsage},
      {{"--ipc", "stdio", "--log-level", "warn"}, 2, "", kUsage},
      {{"--ipc", "stdio", "--log-level"}, 2, "", "Unknown argument: --log-level\n" + kUsage},
      {{"--probe-encoder", ""}, 2, "", kUsage},
      {{"--VERSION"}, 2, "", "Unknown argument: --VERSION\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets make an empty argument visible, as "[]", when a row fails.
    for (const auto& a : c.args) joined += "[" + a + "] ";
    const auto r = runEngine(c.args);
    EXPECT_EQ(r.status, c.status) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
  }
}

// The one log line of a failed connect, parsed.
Json onlyFatalLine(const std::string& err) {
  std::vector<Json> fatal;
  size_t start = 0;
  for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    // With exceptions off, a line that isn't JSON parses to a discarded value, which is_object()
    // turns away, so plain text on stderr is skipped.
    Json line = Json::parse(err.substr(start, nl - start), nullptr, false);
    if (line.is_object() && line.value("level", "") == "FATAL") fatal.push_back(line);
  }
  // No fatal line, or more than one, gives a null value, so a repeated report can't pass for a
  // single one.
  return fatal.size() == 1 ? fatal[0] : Json();
}

TEST(CommandLine, IpcConnectFailuresExitWith3) {
  const std::string missing = "/tmp/tolvan-no-such-" + std::to_string(::getpid()) + ".sock";

  // A socket file with nobody listening on it.
  const std::string stale = "/tmp/tolvan-stale-" + std::to_string(::getpid()) + ".sock";
  ::unlink(stale.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor leaves it on disk. A connect then
  // finds the path but no listener, and is refused instead of finding no file.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  // 103 bytes reach connect; 104 are refused before any system call.
  std::string at103 = "/tmp/";
  // "/tmp/" is 5 characters, so 98 more make 103. No such file exists, so this path fails in
  // connect itself, while one character more gets the length message.
  at103 += std::string(103 - at103.size(), 'p');
  const std::string at104 = at103 + "q";

  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "Could not connect to " + missing + ": No such file or directory"},
      {stale, "Could not connect to " + stale + ": Connection refused"},
      {at103, "Could not connect to " + at103 + ": No such file or directory"},
      {at104, "Socket path is too long for a Unix domain socket: " + at104},
  };
  for (const auto& c : cases) {
    const auto r = runEngine({"--ipc", c.path});
    // Status 3 sets a failed connection apart from the 2 that bad arguments give.
    EXPECT_EQ(r.status, 3) << c.path;
    EXPECT_EQ(r.out, "") << "no engine.connected without a connection";
    const Json fatal = onlyFatalLine(r.err);
    EXPECT_EQ(fatal.value("message", ""), c.message);
    EXPECT_EQ(fatal.value("subsystem", ""), "IPC");
  }
  ::unlink(stale.c_str());
}

}  // namespace
}  // namespace tolvan

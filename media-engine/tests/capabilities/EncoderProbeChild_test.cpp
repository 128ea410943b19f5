// The encoder probe child through the real engine binary, and the parent
// side against small stand-in child programs written by the tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "capabilities/EncoderProbeChild.h"
#include "core/Json.h"
#include "support/BuildPaths.h"
#include "support/RunProcess.h"
#include "support/StderrCapture.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// The levels that a probe child may write to standard error, spelled as in the level member of its
// JSON log lines.
const char* const kWarningOrWorse[] = {"WARNING", "ERROR", "FATAL"};

// A line without a level is read as an empty string, matches nothing and so counts as not allowed.
bool warningOrWorse(const Json& line) {
  const std::string level = line.value("level", "");
  for (const char* l : kWarningOrWorse) {
    if (level == l) return true;
  }
  return false;
}

// ---- The child, through the real binary ----

struct ChildRun {
  // The line is parsed from the whole of standard output, not from its last line, so extra output
  // around the result makes the parse fail.
  test::ProcessResult process;
  Json line;
};

ChildRun runChild(const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::vector<std::string> argv{test::engineBinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRun run;
  run.process = test::runProcess(argv, env);
  // The last argument turns exceptions off. Output that is not JSON gives a discarded value, which
  // is no object and therefore fails the first check of expectOneResultLine.
  run.line = Json::parse(run.process.out, nullptr, false);
  return run;
}

// Standard output holds exactly one compact line with the five keys.
void expectOneResultLine(const ChildRun& run) {
  ASSERT_TRUE(run.line.is_object()) << run.process.out;
  // Writing the parsed object out again and comparing it byte for byte proves several things at
  // once: the text is compact, ends in one newline, and has nothing before or after it.
  EXPECT_EQ(run.process.out, dumpJson(run.line) + "\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : run.line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"durationMs", "reason", "status", "timedOut",
                                            "uploadElement"}));
  // The duration must be written as a floating-point number even when it is zero: 0.0 passes, a
  // plain 0 would be parsed as an integer and fail.
  EXPECT_TRUE(run.line["durationMs"].is_number_float());
  EXPECT_TRUE(run.line["timedOut"].is_boolean());
}

void expectOnlyWarningsOnStderr(const ChildRun& run, const std::string& what) {
  for (const Json& line : test::jsonLines(run.process.err)) {
    EXPECT_TRUE(warningOrWorse(line)) << what << ": " << line.dump();
  }
}

TEST(EncoderProbeChildProcess, SoftwareEncoderPasses) {
  // The info level is asked for on purpose: the child must still hold back its info lines, as the
  // last check of this test demands.
  const ChildRun run = runChild({"--probe-encoder", "x264enc", "--log-level", "info"});
  EXPECT_EQ(run.process.status, 0);
  expectOneResultLine(run);
  EXPECT_EQ(run.line["status"], "passed");
  EXPECT_EQ(run.line["reason"], "10 encoded buffers from 10 frames at 640x360");
  EXPECT_GT(run.line["durationMs"].get<double>(), 0);
  EXPECT_EQ(run.line["timedOut"], false);
  // x264enc takes frames from system memory, so no upload element is expected in front of it.
  EXPECT_TRUE(run.line["uploadElement"].is_null());
  expectOnlyWarningsOnStderr(run, "info");
}

TEST(EncoderProbeChildProcess, NotAnEncoder) {
  // Three ways to be refused with the same reason: an element that is no encoder, a name that does
  // not exist, and a real encoder whose codec the catalogue does not list.
  for (const char* element : {"videoconvert", "no-such-element", "vp8enc"}) {
    const ChildRun run = runChild({"--probe-encoder", element, "--log-level", "info"});
    // The exit code tells that the child delivered its report, not that the encoder works. A
    // failed probe therefore still ends with 0.
    EXPECT_EQ(run.process.status, 0) << element;
    expectOneResultLine(run);
    EXPECT_EQ(run.line["status"], "failed") << element;
    EXPECT_EQ(run.line["reason"],
              std::string(element) + " is not a video encoder in this GStreamer registry");
    EXPECT_EQ(run.line["durationMs"], 0.0) << element;
    EXPECT_EQ(run.line["timedOut"], false) << element;
  }
}

// Debug asked of the child still lets only warnings and worse through, and
// simulated hardware never reaches the child (it would log a warning).
TEST(EncoderProbeChildProcess, StandardErrorHoldsWarningsOnly) {
  const std::map<std::string, std::optional<std::string>> env = {
      {"TOLVAN_ENGINE_TEST_HARDWARE", "no-hw-encode"}};
  for (const char* element : {"x264enc", "videoconvert"}) {
    const ChildRun run =
        runChild({"--probe-encoder", element, "--log-level", "debug"}, env);
    EXPECT_EQ(run.process.status, 0) << element;
    expectOneResultLine(run);
    expectOnlyWarningsOnStderr(run, element);
    // The simulation message is itself a warning, so the check above would let it through. It has
    // to be looked for by its text.
    EXPECT_EQ(run.process.err.find("Simulating weaker hardware"), std::string::npos)
        << run.process.err;
  }
}

TEST(EncoderProbeChildProcess, ProbeWinsOverIpc) {
  // The socket path has no listener, so a child that chose IPC would have nobody to talk to.
  // videoconvert is refused before any encoding, which keeps the run short.
  const ChildRun run = runChild(
      {"--ipc", "/tmp/tolvan-nobody-listens.sock", "--probe-encoder", "videoconvert"});
  EXPECT_EQ(run.process.status, 0);
  expectOneResultLine(run);
  EXPECT_EQ(run.line["status"], "failed");
}

// ---- The parent, against the real binary ----

EncoderInfo encoderNamed(const std::string& element) {
  // Only the element name is filled in. It is all of the encoder that the child is given on its
  // command line, the rest being left at its defaults.
  EncoderInfo encoder;
  encoder.element = element;
  return encoder;
}

TEST(EncoderProbeParent, RealChild) {
  // Never raised in this test, so a run can end only by the child's result or by the limit of
  // 20000 ms.
  const std::atomic<bool> cancel{false};
  const char* engine = test::engineBinaryPath();
  ProbeOutcome outcome = probeEncoderInChildProcess(engine, encoderNamed("x264enc"), 20000, cancel,
                                                    LogLevel::INFO);
  EXPECT_EQ(outcome.status, ProbeStatus::PASSED);
  EXPECT_EQ(outcome.reason, "10 encoded buffers from 10 frames at 640x360");
  EXPECT_GT(outcome.durationMs, 0);
  EXPECT_FALSE(outcome.uploadElement.has_value());
  EXPECT_FALSE(outcome.timedOut);

  // The child reports 0 ms when nothing was probed; the parent's own time
  // stands in.
  outcome = probeEncoderInChildProcess(engine, encoderNamed("videoconvert"), 20000, cancel,
                                       LogLevel::INFO);
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "videoconvert is not a video encoder in this GStreamer registry");
  EXPECT_GT(outcome.durationMs, 0);
}

// ---- The parent, against stand-in children ----

class StandInChild : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run side by side from using each
  // other's scripts. Removing the directory first clears leftovers of an earlier process that had
  // the same id.
  void SetUp() override {
    dir_ = fs::path(test::testBinaryDir()) / "probe-child-standins" /
           (std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script that stands in for the engine; returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // That matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // This replaces the file's permissions, giving the owner the right to execute it. Without that
    // the script could not be started, which is the situation CannotStart sets up.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // The call blocks until the probe is over, so the local cancel flag outlives its use. Tests that
  // need to cancel call probeEncoderInChildProcess themselves.
  ProbeOutcome run(const std::string& path, int limitMs = 20000,
                   LogLevel level = LogLevel::INFO) {
    const std::atomic<bool> cancel{false};
    return probeEncoderInChildProcess(path, encoderNamed("x264enc"), limitMs, cancel, level);
  }

  // Only builds a path inside the test's directory. Nothing is created, so the result can also
  // stand for a file that does not exist.
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(StandInChild, ResultLines) {
  // The last line that is not blank decides: a failed result after a passed one gives failed, and
  // words after a valid result make it unusable. A child that reports pending or not-probed has
  // not finished its work, so both count as failed. A duration of 0 is treated like an absent one.
  struct Case {
    const char* name;
    std::string output;  // printf format text
    int exitCode;
    ProbeStatus status;
    std::string reason;
    std::optional<double> durationMs;  // absent: the parent's own time
    std::optional<std::string> upload;
    bool timedOut;
  } cases[] = {
      {"full", R"({"durationMs":12.5,"reason":"ok","status":"passed","timedOut":false,"uploadElement":"glupload"}\n)",
       0, ProbeStatus::PASSED, "ok", 12.5, "glupload", false},
      {"crlf-and-blank-lines", R"(noise\r\n{"reason":"r","status":"skipped"}\r\n\r\n\n\n)", 0,
       ProbeStatus::SKIPPED, "r", std::nullopt, std::nullopt, false},
      {"no-final-newline", R"(first line\n{"reason":"x","status":"passed"})", 0,
       ProbeStatus::PASSED, "x", std::nullopt, std::nullopt, false},
      {"last-line-counts", R"({"reason":"early","status":"passed"}\n{"reason":"late","status":"failed"}\n)",
       0, ProbeStatus::FAILED, "late", std::nullopt, std::nullopt, false},
      {"pending", R"({"reason":"p","status":"pending"}\n)", 0, ProbeStatus::FAILED, "p",
       std::nullopt, std::nullopt, false},
      {"not-probed", R"({"status":"not-probed"}\n)", 0, ProbeStatus::FAILED, "", std::nullopt,
       std::nullopt, false},
      {"zero-duration", R"({"durationMs":0,"reason":"z","status":"passed","uploadElement":null}\n)",
       0, ProbeStatus::PASSED, "z", std::nullopt, std::nullopt, false},
      {"timed-out-in-child", R"({"durationMs":12000.25,"reason":"timed out after 12000 ms","status":"failed","timedOut":true}\n)",
       0, ProbeStatus::FAILED, "timed out after 12000 ms", 12000.25, std::nullopt, true},
      // Members of the wrong type count as absent.
      {"wrong-types", R"({"durationMs":"7","reason":42,"status":"passed","timedOut":"yes","uploadElement":5}\n)",
       0, ProbeStatus::PASSED, "", std::nullopt, std::nullopt, false},
      {"wrong-types-2", R"({"reason":["a"],"status":"skipped","timedOut":1}\n)", 0,
       ProbeStatus::SKIPPED, "", std::nullopt, std::nullopt, false},
      // No usable line: how the child ended.
      {"not-json", R"(this is not json\n)", 3, ProbeStatus::FAILED,
       "probe process exited with code 3 (0x00000003) without reporting a result", std::nullopt,
       std::nullopt, false},
      {"status-not-string", R"({"status":2,"reason":"n"}\n)", 0, ProbeStatus::FAILED,
       "probe process exited with code 0 (0x00000000) without reporting a result", std::nullopt,
       std::nullopt, false},
      {"json-not-object", R"(["passed"]\n)", 255, ProbeStatus::FAILED,
       "probe process exited with code 255 (0x000000FF) without reporting a result",
       std::nullopt, std::nullopt, false},
      {"silent-watchdog", "", 5, ProbeStatus::FAILED,
       "probe process exited with code 5 (0x00000005) without reporting a result", std::nullopt,
       std::nullopt, false},
      {"no-line-after-result", R"({"status":"passed","reason":"ok"}\ntrailing words)", 0,
       ProbeStatus::FAILED,
       "probe process exited with code 0 (0x00000000) without reporting a result", std::nullopt,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The raw strings keep \n as two characters, and the shell's printf turns them into a line
    // break. The text stands in single quotes and serves as a format, so a new case must not
    // contain a single quote, and a percent sign would have to be doubled.
    std::string body = "printf '" + c.output + "'\nexit " + std::to_string(c.exitCode);
    const ProbeOutcome outcome = run(script(c.name, body));
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    // Exact comparison works because 12.5 and 12000.25 have exact binary forms. In the other cases
    // the time is measured by the parent, so only its sign can be checked.
    if (c.durationMs) {
      EXPECT_EQ(outcome.durationMs, *c.durationMs) << c.name;
    } else {
      EXPECT_GT(outcome.durationMs, 0) << c.name;
    }
    EXPECT_EQ(outcome.uploadElement, c.upload) << c.name;
    EXPECT_EQ(outcome.timedOut, c.timedOut) << c.name;
  }
}

TEST_F(StandInChild, KilledBySignal) {
  // The shell sends the signal to itself through $$. It has already printed some text, which is no
  // result line and must not hide how the child ended. For SIGKILL, number 9, the reason reads
  // "killed by signal 9".
  for (const int signal : {SIGKILL, SIGABRT, SIGSEGV}) {
    const std::string name = "signal-" + std::to_string(signal);
    const ProbeOutcome outcome =
        run(script(name, "printf 'partial output'\nkill -" + std::to_string(signal) + " $$"));
    EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
    EXPECT_EQ(outcome.reason, "probe process was killed by signal " + std::to_string(signal) +
                                  " without reporting a result");
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_GT(outcome.durationMs, 0);
  }
}

// The parent's own limit ends a child that hangs, even after a result line.
TEST_F(StandInChild, TimeLimit) {
  // exec makes sleep take the place of the shell, so the process that the parent kills is the one
  // that hangs. With a plain sleep, killing the shell would leave it running. The early result
  // says passed, yet the outcome must be failed.
  const ProbeOutcome outcome = run(
      script("hang", "printf '{\"status\":\"passed\",\"reason\":\"early\"}\\n'\nexec sleep 60"),
      300);
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "no result within 300 ms (the encoder hung; probe process terminated)");
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_GE(outcome.durationMs, 300);
  EXPECT_FALSE(outcome.uploadElement.has_value());
}

// A grandchild that keeps the output pipe open does not keep the parent
// waiting once the child has been killed.
TEST_F(StandInChild, GrandchildHoldingTheOutputDoesNotHang) {
  // The background sleep inherits the output pipe and survives the child. A parent that read until
  // the end of the output would wait for up to 600 seconds. The script stores the pid from $! so
  // that the test can find this process.
  const std::string pidFile = file("grandchild.pid");
  const ProbeOutcome outcome =
      run(script("grandchild", "sleep 600 &\necho $! > '" + pidFile + "'\nexec sleep 600"), 300);
  std::string pid;
  std::ifstream(pidFile) >> pid;
  // Nobody else ends the grandchild, so the test does. The pid is empty if the script was killed
  // before writing it, and stoi would throw on an empty string.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(outcome.reason, "no result within 300 ms (the encoder hung; probe process terminated)");
  EXPECT_TRUE(outcome.timedOut);
}

TEST_F(StandInChild, Cancel) {
  const std::string started = file("started");
  const std::string path = script("wait", "touch '" + started + "'\nexec sleep 60");
  std::atomic<bool> cancel{false};
  // Waits for the file that the script creates, so the cancel arrives while the child is running.
  // After 30 seconds the flag is set anyway, so a child that never starts cannot block the test
  // for good.
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel = true;
  });
  const ProbeOutcome outcome =
      probeEncoderInChildProcess(path, encoderNamed("x264enc"), 60000, cancel, LogLevel::INFO);
  // The thread uses local variables by reference and must be joined before they go. Destroying a
  // thread that is still joinable would end the whole process.
  canceller.join();
  // Tells a cancel of a running child from one that came only because the 30 seconds had run out.
  EXPECT_TRUE(fs::exists(started));
  EXPECT_EQ(outcome.status, ProbeStatus::FAILED);
  EXPECT_EQ(outcome.reason, "cancelled");
  EXPECT_FALSE(outcome.timedOut);
  // Ended by the cancel, not by the limit.
  EXPECT_LT(outcome.durationMs, 60000);

  // A flag set before the start stops the child at the first tick.
  const std::atomic<bool> already{true};
  const ProbeOutcome early =
      probeEncoderInChildProcess(path, encoderNamed("x264enc"), 60000, already, LogLevel::INFO);
  EXPECT_EQ(early.reason, "cancelled");
  EXPECT_FALSE(early.timedOut);
}

TEST_F(StandInChild, CannotStart) {
  // This file exists but is created without the right to execute, while the file named missing is
  // never made. Both must be reported as a failed start, not as a child that ended without a
  // result.
  const std::string notExecutable = file("not-executable");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  for (const std::string& path : {file("missing"), notExecutable}) {
    const ProbeOutcome outcome = run(path);
    EXPECT_EQ(outcome.status, ProbeStatus::FAILED) << path;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    // The next line makes sure that a cause follows it.
    EXPECT_EQ(outcome.reason.rfind("could not start the probe process: ", 0), 0u) << outcome.reason;
    EXPECT_GT(outcome.reason.size(), std::string("could not start the probe process: ").size());
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_GT(outcome.durationMs, 0);
  }
}

// The child gets its element and the level in lower case; its standard
// error is the parent's.
TEST_F(StandInChild, CommandLineAndStandardError) {
  const std::string argsFile = file("args.txt");
  // echo joins the arguments with single spaces and ends with a newline, which is the form
  // compared below. Each run overwrites the file, and since the level name differs from run to
  // run, text left by the previous one could not pass.
  const std::string path = script("args", "echo \"$@\" > '" + argsFile +
                                              "'\necho stand-in-child-stderr >&2\n"
                                              "printf '{\"status\":\"passed\"}\\n'");
  const std::pair<LogLevel, std::string> levels[] = {
      {LogLevel::DEBUG, "debug"},     {LogLevel::INFO, "info"},   {LogLevel::WARNING, "warning"},
      {LogLevel::ERROR, "error"},     {LogLevel::FATAL, "fatal"},
  };
  for (const auto& [level, name] : levels) {
    // The capture has to be in place before the child starts, because the child writes to the
    // standard error it inherits. It is made anew for each level, so its lifetime covers one run.
    test::StderrCapture capture;
    const std::atomic<bool> cancel{false};
    const ProbeOutcome outcome =
        probeEncoderInChildProcess(path, encoderNamed("some enc"), 20000, cancel, level);
    // The script's result has a status and nothing else, which is enough for the outcome to be
    // passed.
    EXPECT_EQ(outcome.status, ProbeStatus::PASSED) << outcome.reason;
    std::ifstream in(argsFile);
    std::stringstream args;
    args << in.rdbuf();
    EXPECT_EQ(args.str(), "--probe-encoder some enc --log-level " + name + "\n");
    EXPECT_NE(capture.text().find("stand-in-child-stderr"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace tolvan

// Runs the real engine binary and talks to it over its real protocol, over
// stdio or over a Unix socket the test listens on. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "core/Json.h"

namespace tolvan::test {

using namespace std::chrono_literals;

// Generous default bound for anything the engine should do promptly.
inline constexpr std::chrono::milliseconds kWait = 15s;

struct EngineOptions {
  enum class Ipc { Stdio, Socket };
  Ipc ipc = Ipc::Stdio;
  std::vector<std::string> extraArgs;              // appended after --ipc
  std::string logLevel = "info";                    // empty: no --log-level
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
  bool leanRegistry = true;  // see LeanRegistry.h; false for the full registry
  std::string binary;        // default: TOLVAN_TEST_ENGINE_BINARY, else the engine built with the tests
  // Over stdio: the smallest pipe for what the engine writes, so an app
  // that stops reading holds it up after a few lines, not 64 KiB.
  bool smallOutputBuffer = false;
};

// Polls `condition` from the calling thread until it holds (true) or
// `bound` passes (false), for what the engine reports through the harness.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = kWait);

class EngineProcess {
 public:
  explicit EngineProcess(EngineOptions options = {});
  ~EngineProcess();  // kills the engine if it still runs

  // Starts the engine; for sockets, waits for it to connect.
  bool start();
  pid_t pid() const { return pid_; }

  bool send(const Json& message);
  bool sendRaw(const std::string& bytes);
  // Sends a request and returns its id ("r<n>").
  std::string request(const std::string& command, Json params = Json::object());
  // request + wait for its response. Without one in time: a failed answer
  // with "timedOut" and an "error" object, so that a test reading a const
  // answer's "success" or "error" fails cleanly on it.
  Json call(const std::string& command, Json params = Json::object(),
            std::chrono::milliseconds timeout = kWait);
  // Sends engine.hello with protocol 1 and returns the response.
  Json hello();

  std::optional<Json> waitForResponse(const std::string& id,
                                      std::chrono::milliseconds timeout = kWait);
  // `match` runs under the harness's lock: it must not call back into it.
  // Only messages from index `from` on (see messageCount) are looked at.
  std::optional<Json> waitForEvent(const std::string& event,
                                   std::chrono::milliseconds timeout = kWait,
                                   std::function<bool(const Json&)> match = {},
                                   size_t from = 0);
  // How many messages have arrived so far: a mark for waitForEvent.
  size_t messageCount() const;
  // Waits until `count` events of that name have arrived.
  bool waitForEventCount(const std::string& event, size_t count,
                         std::chrono::milliseconds timeout = kWait);
  // Waits for a JSON log line on standard error whose message contains `text`.
  std::optional<Json> waitForLog(const std::string& text,
                                 std::chrono::milliseconds timeout = kWait);
  // All messages received so far (responses and events), in order.
  std::vector<Json> messages() const;
  // A message with the steady-clock time its last bytes were read.
  struct Arrival {
    Json message;
    std::chrono::steady_clock::time_point at;
  };
  // All messages so far with when each arrived, in order.
  std::vector<Arrival> arrivals() const;
  // The same, as the exact lines the engine wrote.
  std::vector<std::string> rawMessages() const;
  std::vector<Json> events(const std::string& name) const;
  std::vector<Json> logLines() const;
  // The messages of the WARNING log lines that start with `prefix`.
  std::vector<std::string> warnings(const std::string& prefix) const;
  std::vector<std::string> rawStderr() const;

  // Stops reading what the engine writes, as an app whose reader hangs;
  // what is already read stays. Reading resumes with resumeReading(), or
  // once the engine has ended.
  void pauseReading();
  void resumeReading();

  // Closes our end of the connection (stdin, or the socket).
  void closeConnection();
  void signal(int sig);
  // Exit status (or 128 + signal); nullopt when it did not end in time.
  // Once it has ended, everything it wrote has been read as well.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kWait);

 private:
  // The first of `lines` (guarded by mutex_) from index `from` on that
  // matches, waiting until one
  // arrives or the time is up.
  std::optional<Json> waitForFirst(const std::vector<Json>& lines,
                                   std::chrono::milliseconds timeout,
                                   const std::function<bool(const Json&)>& match,
                                   size_t from = 0);
  // Splits what `fd` brings into lines and hands each, with its parse and
  // the time of the read that completed it, to `onLine` under the lock;
  // sets `ended` when the stream ends.
  using LineHandler =
      std::function<void(const std::string&, Json, std::chrono::steady_clock::time_point)>;
  void readLines(int fd, const LineHandler& onLine, bool& ended, bool pausable = false);
  void readMessages(int fd);
  void readStderr(int fd);
  // Printed when the test failed: how the engine ended and what it said
  // last, so a rare failure on a loaded machine can be read from the log.
  void reportAfterFailure(bool wasRunning) const;

  EngineOptions options_;
  pid_t pid_ = -1;
  int toEngine_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> messages_;
  std::vector<std::string> rawMessages_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per message
  std::vector<Json> logLines_;
  std::vector<std::string> rawStderr_;
  std::optional<int> exitStatus_;
  bool readingPaused_ = false;
  bool messagesEnded_ = false;  // the readers saw the end of their streams
  bool stderrEnded_ = false;
  // Requests may be sent from several threads at once: each line whole.
  std::mutex sendMutex_;
  std::atomic<int> nextId_{0};
};

}  // namespace tolvan::test

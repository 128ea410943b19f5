/*
 * Runs the engine as a child process and collects its output in lists that tests can search. One
 * thread reads messages from stdout or the socket and another reads stderr; both append under
 * mutex_ and notify changed_, on which the waiting calls sleep. Requests go out through sendRaw,
 * and an answer is found by its id in the message list. start() has to come first, since it sets
 * up the process, the connection and the readers.
 */
#include "support/EngineProcess.h"

#include "support/BuildPaths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ChildExec.h"
#include "support/LeanRegistry.h"

namespace tolvan::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tried before the clock, so it runs at least once even with a zero bound, and
  // once more after the sleep that crosses the deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
namespace {

// An unfinished last line stays in `pending` for the next read: "a\nb" followed by "c\n" gives
// "a", then "bc". Lines are handed on without their newline.
void splitLines(std::string& pending, const char* data, size_t n,
                const std::function<void(const std::string&)>& onLine) {
  pending.append(data, n);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    onLine(pending.substr(start, nl - start));
  }
  pending.erase(0, start);
}

// write() to a pipe whose reader is gone raises SIGPIPE, which would end the
// whole test binary. Blocked on this thread while writing, so a dead engine
// shows up as a failed send; a SIGPIPE that write raised is taken off the
// thread before the mask is put back.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t written = ::write(fd, data, n);
  // Kept because the signal calls below can overwrite errno, and sendRaw decides by it whether to
  // retry.
  const int writeErrno = errno;
  if (written < 0 && writeErrno == EPIPE) {
    // A zero timeout only collects a signal that is already pending and never blocks.
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeErrno;
  return written;
}

}  // namespace

EngineProcess::EngineProcess(EngineOptions options) : options_(std::move(options)) {
  if (options_.binary.empty()) {
    // Another build of the engine, to compare a test's rows with it.
    const char* other = std::getenv("TOLVAN_TEST_ENGINE_BINARY");
    // A variable that is set but empty counts as unset.
    options_.binary = other && *other ? other : engineBinaryPath();
  }
}

// The order matters: a reader ends only when its stream does, so the engine is killed and reaped
// before the joins. A zero timeout is enough to learn whether it had already ended by itself,
// which the report tells apart from being killed here.
EngineProcess::~EngineProcess() {
  const bool running = pid_ > 0 && !waitForExit(0ms);
  if (running) {
    ::kill(pid_, SIGKILL);
    waitForExit(kWait);
  }
  if (pid_ > 0 && ::testing::Test::HasFailure()) reportAfterFailure(running);
  if (toEngine_ >= 0) ::close(toEngine_);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (stderrReader_.joinable()) stderrReader_.join();
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

bool EngineProcess::start() {
  std::vector<std::string> args = {options_.binary, "--ipc"};
  if (options_.ipc == EngineOptions::Ipc::Socket) {
    // The process id and part of this object's address tell apart the sockets of test binaries and
    // harnesses running side by side.
    socketPath_ = "/tmp/tolvan-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(reinterpret_cast<uintptr_t>(this) % 100000) + ".sock";
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is left alone, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    // Listening starts before the fork, so the engine can connect as soon as it runs, even if
    // accept is reached later.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 1) != 0) {
      return false;
    }
    args.push_back(socketPath_);
  } else {
    args.push_back("stdio");
  }
  if (!options_.logLevel.empty()) {
    args.push_back("--log-level");
    args.push_back(options_.logLevel);
  }
  for (const auto& a : options_.extraArgs) args.push_back(a);

  auto env = options_.leanRegistry ? leanRegistryEnv()
                                   : std::map<std::string, std::optional<std::string>>{};
  // Applied last, so a test's own variables win over those of the lean registry.
  for (const auto& [k, v] : options_.env) env[k] = v;

  // Built before the fork, which leaves the child only descriptor copies and the exec to do. Other
  // threads' locks may be held at the fork, so allocating in the child could hang.
  const ChildExec program(args, env);
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the engine and of other children. The copies dup2
  // makes in the child lack the flag, so exactly the three standard streams survive the exec.
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC)) {
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    program.exec();
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's copies of the write ends are closed by now; otherwise this reader would never see
  // the end of the stream. It starts before the wait for a connection, so early logs are drained
  // even if the engine never connects.
  stderrReader_ = std::thread([this, fd = errPipe[0]] { readStderr(fd); });

  if (options_.ipc == EngineOptions::Ipc::Socket) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    pollfd p{listenFd_, POLLIN, 0};
    // Bounds the wait, as accept alone would block forever on an engine that never connects.
    if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) return false;
    toEngine_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (toEngine_ < 0) return false;
    // The reader gets a descriptor of its own, which it closes itself, so closeConnection() can
    // close toEngine_ without pulling it from under a running read.
    const int readFd = ::dup(toEngine_);
    stdoutReader_ = std::thread([this, readFd] { readMessages(readFd); });
  } else {
    // One page, the least a pipe holds.
    if (options_.smallOutputBuffer) ::fcntl(outPipe[0], F_SETPIPE_SZ, 4096);
    toEngine_ = inPipe[1];
    stdoutReader_ = std::thread([this, fd = outPipe[0]] { readMessages(fd); });
  }
  return true;
}

void EngineProcess::readLines(int fd, const LineHandler& onLine, bool& ended, bool pausable) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    // Checked between reads only: a read already blocked when the pause begins still delivers what
    // it gets.
    if (pausable) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !readingPaused_; });
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of stream and a read error are treated alike.
    if (n <= 0) break;
    // Taken once per read, so lines that arrive in the same read share one time.
    const auto readAt = std::chrono::steady_clock::now();
    splitLines(pending, buffer, static_cast<size_t>(n), [&](const std::string& line) {
      // With exceptions off, a line that is not JSON gives a discarded value instead of throwing
      // on the reader thread.
      Json value = Json::parse(line, nullptr, false);  // parsed outside the lock
      std::lock_guard<std::mutex> lock(mutex_);
      onLine(line, std::move(value), readAt);
      changed_.notify_all();
    });
  }
  ::close(fd);
  // Set under the lock and only after the last line was handed over, so whoever sees the flag also
  // sees all the lines.
  std::lock_guard<std::mutex> lock(mutex_);
  ended = true;
  changed_.notify_all();
}

void EngineProcess::readMessages(int fd) {
  readLines(
      fd,
      [this](const std::string& line, Json value, std::chrono::steady_clock::time_point at) {
        // The three lists grow together under one lock, so an index means the same message in
        // each; arrivals() and the failure report rely on that.
        rawMessages_.push_back(line);
        // Wrapping the text in an object lets the searches look up "type" in it without throwing;
        // it simply matches nothing.
        messages_.push_back(value.is_discarded() ? Json{{"unparsed", line}} : std::move(value));
        arrivals_.push_back(at);
      },
      messagesEnded_, true);
}

void EngineProcess::reportAfterFailure(bool wasRunning) const {
  constexpr size_t kLastLines = 40;
  constexpr size_t kLastEvents = 30;
  constexpr size_t kLongest = 500;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "== engine " + std::to_string(pid_) + " ";
  if (wasRunning) {
    // Tested first, because by now the destructor has killed such an engine and its status would
    // read as death by signal 9.
    out += "was still running at the test's end";
  } else if (exitStatus_ && *exitStatus_ > 128) {
    // Undoes the encoding of waitForExit: 139 is reported as signal 11.
    out += "had died of signal " + std::to_string(*exitStatus_ - 128);
  } else {
    out += "had exited with " + (exitStatus_ ? std::to_string(*exitStatus_) : std::string("?"));
  }
  auto clipped = [&](const std::string& line) {
    return line.size() > kLongest ? line.substr(0, kLongest) + "…" : line;
  };
  out += "\n== its last stderr lines:\n";
  // Compared before subtracting, since the sizes are unsigned: 100 lines start at 60, while 10
  // lines start at 0.
  for (size_t i = rawStderr_.size() > kLastLines ? rawStderr_.size() - kLastLines : 0;
       i < rawStderr_.size(); ++i) {
    out += "   " + clipped(rawStderr_[i]) + "\n";
  }
  // Levels and statistics come many times a second and would bury the rest.
  std::vector<const std::string*> events;
  // Walks back from the newest message until 30 are kept; the loop that prints them runs in
  // reverse to restore their order. The pointers stay valid because the lock is held throughout.
  for (size_t i = rawMessages_.size(); i-- > 0 && events.size() < kLastEvents;) {
    const std::string event =
        messages_[i].is_object() ? messages_[i].value("event", "") : std::string();
    if (event != "audio.levels" && event != "pipeline.stats") events.push_back(&rawMessages_[i]);
  }
  out += "== its last messages but levels and statistics:\n";
  for (auto it = events.rbegin(); it != events.rend(); ++it) out += "   " + clipped(**it) + "\n";
  std::fputs(out.c_str(), stderr);
}

void EngineProcess::readStderr(int fd) {
  // Not pausable, so logs keep flowing while pauseReading() holds the messages back.
  readLines(
      fd,
      [this](const std::string& line, Json value, std::chrono::steady_clock::time_point) {
        // Libraries may print lines that are not JSON; keep them apart.
        rawStderr_.push_back(line);
        if (value.is_object()) logLines_.push_back(std::move(value));
      },
      stderrEnded_);
}

bool EngineProcess::sendRaw(const std::string& bytes) {
  // Held until all bytes are out, because a long line may take several writes and another thread's
  // line could land between them.
  std::lock_guard<std::mutex> lock(sendMutex_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(toEngine_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // In stdio mode toEngine_ is a pipe, which send() refuses with ENOTSOCK; the same bytes then
    // go through write. MSG_NOSIGNAL covers the socket case, so neither path lets a dead engine
    // end the test binary.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = writeWithoutSigpipe(toEngine_, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += static_cast<size_t>(w);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool EngineProcess::send(const Json& message) { return sendRaw(dumpJson(message) + "\n"); }

// The id comes back even when sending fails; waiting for its response then runs into the timeout.
std::string EngineProcess::request(const std::string& command, Json params) {
  const std::string id = "r" + std::to_string(++nextId_);
  send({{"type", "request"}, {"id", id}, {"command", command}, {"params", std::move(params)}});
  return id;
}

Json EngineProcess::call(const std::string& command, Json params,
                         std::chrono::milliseconds timeout) {
  const std::string id = request(command, std::move(params));
  auto response = waitForResponse(id, timeout);
  if (response) return *response;
  return Json{{"success", false},
              {"timedOut", command},
              {"error",
               {{"code", "NO_ANSWER"},
                {"message", "no answer within " + std::to_string(timeout.count()) + " ms"}}}};
}

Json EngineProcess::hello() { return call("engine.hello", {{"protocolVersion", 1}}); }

std::optional<Json> EngineProcess::waitForFirst(const std::vector<Json>& lines,
                                                std::chrono::milliseconds timeout,
                                                const std::function<bool(const Json&)>& match,
                                                size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Json> found;
  // The predicate runs before the first sleep, so a line that has already arrived is found at
  // once, even with a zero timeout. Each wake-up scans again from `from`.
  changed_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) {
        // Copied under the lock, as later arrivals may reallocate the list.
        found = lines[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> EngineProcess::waitForResponse(const std::string& id,
                                                   std::chrono::milliseconds timeout) {
  return waitForFirst(messages_, timeout, [&](const Json& m) {
    return m.value("type", "") == "response" && m.value("id", "") == id;
  });
}

std::optional<Json> EngineProcess::waitForEvent(const std::string& event,
                                                std::chrono::milliseconds timeout,
                                                std::function<bool(const Json&)> match,
                                                size_t from) {
  // With `from` at 0 an event from before the call matches too. To see only what an action causes,
  // take messageCount() before it: a mark of 7 skips indices 0 to 6.
  return waitForFirst(
      messages_, timeout,
      [&](const Json& m) {
        return m.value("type", "") == "event" && m.value("event", "") == event &&
               (!match || match(m["data"]));
      },
      from);
}

size_t EngineProcess::messageCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

// Counts from the first message on, so events that came before the call are included.
bool EngineProcess::waitForEventCount(const std::string& event, size_t count,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& m : messages_) {
      n += m.value("type", "") == "event" && m.value("event", "") == event;
    }
    return n >= count;
  });
}

std::optional<Json> EngineProcess::waitForLog(const std::string& text,
                                              std::chrono::milliseconds timeout) {
  return waitForFirst(logLines_, timeout, [&](const Json& l) {
    return l.value("message", "").find(text) != std::string::npos;
  });
}

std::vector<Json> EngineProcess::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<EngineProcess::Arrival> EngineProcess::arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Arrival> out;
  out.reserve(messages_.size());
  for (size_t i = 0; i < messages_.size(); ++i) out.push_back({messages_[i], arrivals_[i]});
  return out;
}

std::vector<std::string> EngineProcess::rawMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rawMessages_;
}

std::vector<Json> EngineProcess::events(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json> out;
  for (const auto& m : messages_) {
    if (m.value("type", "") == "event" && m.value("event", "") == name) out.push_back(m["data"]);
  }
  return out;
}

std::vector<Json> EngineProcess::logLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logLines_;
}

std::vector<std::string> EngineProcess::warnings(const std::string& prefix) const {
  std::vector<std::string> found;
  // logLines() locks and returns a copy, so this scan needs no lock and must not be run with
  // mutex_ held.
  for (const Json& line : logLines()) {
    const std::string message = line.value("message", "");
    // Searching backwards from position 0 can only match at the very start.
    if (line.value("level", "") == "WARNING" && message.rfind(prefix, 0) == 0) {
      found.push_back(message);
    }
  }
  return found;
}

std::vector<std::string> EngineProcess::rawStderr() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rawStderr_;
}

void EngineProcess::pauseReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  readingPaused_ = true;
}

void EngineProcess::resumeReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  readingPaused_ = false;
  // Wakes the message reader, which sleeps on changed_ while paused.
  changed_.notify_all();
}

void EngineProcess::closeConnection() {
  if (toEngine_ < 0) return;
  // The reader's duplicate keeps the socket open after the close below, so only a shutdown makes
  // the engine see the end of the connection.
  if (options_.ipc == EngineOptions::Ipc::Socket) ::shutdown(toEngine_, SHUT_RDWR);
  ::close(toEngine_);
  // Makes a second call do nothing and keeps the destructor from closing the number again.
  toEngine_ = -1;
}

void EngineProcess::signal(int sig) {
  // Without a started child pid_ is -1, which kill() would take as every process it may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> EngineProcess::waitForExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An engine killed by SIGKILL, signal 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // A paused reader would never reach the end of its stream, and the wait below would run out.
      resumeReading();
      // What it wrote before it ended may still be on its way to the readers.
      std::unique_lock<std::mutex> lock(mutex_);
      // Leaves the readers at least 5 seconds even if the deadline is near or past, as with the
      // destructor's zero timeout.
      changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() + 5s),
                          [&] { return messagesEnded_ && stderrEnded_; });
      return exitStatus_;
    }
    // Checked after waitpid, so a zero timeout still looks once.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling a child's exit has no event to wait on without a signal
    // handler; a short poll interval bounded by the deadline.
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace tolvan::test

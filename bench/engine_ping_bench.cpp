// engine.ping over the Unix socket against the real engine: pipelined
// throughput and one-at-a-time round trip, beside a bare line echo over the
// same kind of socket (the floor).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Times newline-terminated JSON requests over Unix stream sockets, against a forked engine process
// and against an echo thread in this process. The two engine benchmarks share one connection, held
// by a static object whose constructor starts the engine, exchanges the hello and waits for the
// capabilities event. Requests and replies all carry the id "p", so replies are matched by count,
// not by id. The echo's reply starts like the engine's, which lets the same reader serve both
// sides.
const std::string kPing = "{\"type\":\"request\",\"id\":\"p\",\"command\":\"engine.ping\"}\n";

int listenOn(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  return fd;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Reads until `lines` newlines have arrived that belong to responses; events
// (heartbeats, metrics) in between are skipped.
struct LineReader {
  int fd;
  std::string pending;
  // Ask for all replies still due: it reads before it looks at pending, so a reply left there
  // would wait for more input. A line cut off by the end of a read stays in pending until the rest
  // arrives.
  void readResponses(size_t lines) {
    char buffer[65536];
    while (lines > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; lines > 0 && (nl = pending.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        if (pending.compare(start, 9, "{\"id\":\"p\"") == 0) --lines;
      }
      pending.erase(0, start);
    }
  }
  void readUntil(const std::string& text) {
    char buffer[65536];
    while (pending.find(text) == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
    }
    // Drops the whole lines and keeps a partial last one. Without a newline rfind gives npos, and
    // npos + 1 wraps to 0, so nothing is erased.
    pending.erase(0, pending.rfind('\n') + 1);
  }
};

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct Engine {
  pid_t pid = -1;
  int fd = -1;
  Engine() {
    const std::string path = "/tmp/tolvan-ping-bench-" + std::to_string(::getpid()) + ".sock";
    const int listener = listenOn(path);
    pid = ::fork();
    if (pid == 0) {
      execl(TOLVAN_ENGINE_BINARY, TOLVAN_ENGINE_BINARY, "--ipc", path.c_str(), "--log-level",
            "error", static_cast<char*>(nullptr));
      _exit(127);
    }
    fd = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::unlink(path.c_str());
    writeAll(fd,
             "{\"type\":\"request\",\"id\":\"p\",\"command\":\"engine.hello\","
             "\"params\":{\"protocolVersion\":1}}\n");
    // One reader serves both waits: bytes read past the hello reply stay in its pending text,
    // where the event may already be.
    LineReader reader{fd, {}};
    reader.readResponses(1);
    // Measured once the encoder probes have finished, so no probe child
    // competes for the CPU.
    reader.readUntil("\"event\":\"capabilities.ready\"");
  }
  // The order matters: waitpid blocks until the engine exits, and the wait counts on it exiting
  // once its connection is closed.
  ~Engine() {
    ::close(fd);
    int status;
    ::waitpid(pid, &status, 0);
  }
};

// The engine starts on the first call, which both benchmarks make before their timed loop, so its
// start-up isn't measured.
Engine& engine() {
  static Engine e;
  return e;
}

void BM_EnginePingPipelined(benchmark::State& state) {
  const size_t batch = static_cast<size_t>(state.range(0));
  std::string burst;
  // Built before timing starts; 1000 pings of 52 bytes make a burst of 52,000 bytes.
  for (size_t i = 0; i < batch; ++i) burst += kPing;
  LineReader reader{engine().fd, {}};
  for (auto _ : state) {
    writeAll(engine().fd, burst);
    reader.readResponses(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
// Real time is used because the engine works in another process: this thread's CPU time would
// leave out that work and the waiting in read.
BENCHMARK(BM_EnginePingPipelined)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnginePingRoundTrip(benchmark::State& state) {
  LineReader reader{engine().fd, {}};
  for (auto _ : state) {
    writeAll(engine().fd, kPing);
    reader.readResponses(1);
  }
}
BENCHMARK(BM_EnginePingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareEchoRoundTrip(benchmark::State& state) {
  // The floor: an echo thread answering whole lines over a Unix socket,
  // answering with a line of the same shape as a ping response.
  const std::string path = "/tmp/tolvan-echo-bench-" + std::to_string(::getpid()) + ".sock";
  const int listener = listenOn(path);
  std::thread echo([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const std::string reply = "{\"id\":\"p\",\"result\":{\"uptimeMs\":1},\"success\":true}\n";
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        writeAll(fd, reply);
      }
      pending.erase(0, start);
    }
    ::close(fd);
  });
  const int fd = connectTo(path);
  LineReader reader{fd, {}};
  for (auto _ : state) {
    writeAll(fd, kPing);
    reader.readResponses(1);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown above makes the echo thread's read return 0, which ends its loop; without that
  // the join would wait forever.
  echo.join();
  ::close(listener);
  ::unlink(path.c_str());
}
BENCHMARK(BM_BareEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

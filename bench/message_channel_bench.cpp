// The channel's reading side: splitting and parsing 200-byte request lines,
// beside nlohmann json parsing the same lines alone (the floor).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ipc/MessageChannel.h"

namespace {

using tolvan::Json;

// A request line of exactly 200 bytes with its newline.
std::string requestLine() {
  Json request = {{"type", "request"},
                  {"id", "r123456"},
                  {"command", "production.setProgram"},
                  {"params", {{"inputId", "camera-1"}, {"transition", "cut"}, {"note", ""}}}};
  std::string line = tolvan::dumpJson(request);
  // The first dump, with an empty note, gives the length of everything else. Each 'x' then adds
  // one byte, as it needs no escaping, so the second dump has 199 bytes and the newline makes 200.
  // The other fields must stay within 199 bytes, because the subtraction is unsigned.
  const size_t pad = 199 - line.size();
  request["params"]["note"] = std::string(pad, 'x');
  line = tolvan::dumpJson(request) + "\n";
  return line;
}

// Owns the descriptor. close() only shuts the socket down, which makes a blocked read return,
// while the descriptor number stays reserved until the destructor releases it.
class SocketTransport final : public tolvan::Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  ~SocketTransport() override { ::close(fd_); }
  bool open(std::string&) override { return true; }
  ssize_t read(char* b, size_t n) override { return ::read(fd_, b, n); }
  bool writeAll(const char*, size_t) override { return true; }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string describe() const override { return "bench"; }

 private:
  int fd_;
};

void BM_ParseLinesAlone(benchmark::State& state) {
  const std::string line = requestLine();
  const std::string chunk = [&] {
    std::string c;
    for (int i = 0; i < 1000; ++i) c += line;
    return c;
  }();
  for (auto _ : state) {
    size_t objects = 0;
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      // With exceptions off, a malformed line yields a discarded value, which is_object() leaves
      // out of the count.
      Json v = Json::parse(p, nl, nullptr, false);
      objects += v.is_object();
      p = nl + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_ParseLinesAlone)->Unit(benchmark::kMillisecond);

void BM_ChannelSplitAndParse(benchmark::State& state) {
  const std::string line = requestLine();
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += line;

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  int size = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<size_t> received{0};
  // Declared after the mutex, condition variable and counter that the callback captures by
  // reference, so it is destroyed before them.
  tolvan::MessageChannel channel(std::make_unique<SocketTransport>(fds[0]));
  std::string error;
  channel.open(error);
  channel.startReading(
      [&](Json) {
        // The consumer side costs one atomic increment a message; the waiter
        // is woken once per batch.
        if ((received.fetch_add(1) + 1) % 1000 == 0) {
          // The counter changes outside the mutex, so the lock is what prevents a lost wakeup: the
          // notify cannot fall between the waiter's test and its sleep.
          std::lock_guard<std::mutex> l(m);
          cv.notify_one();
        }
      },
      {}, {});
  // A running total, since received is never reset: the third iteration waits for 3000.
  size_t expected = 0;
  for (auto _ : state) {
    expected += 1000;
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::write(fds[1], chunk.data() + done, chunk.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return received.load() >= expected; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  channel.stop();
  ::close(fds[1]);
}
// Wall time, because this thread sleeps while the channel parses, and its own CPU time would miss
// that work.
BENCHMARK(BM_ChannelSplitAndParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

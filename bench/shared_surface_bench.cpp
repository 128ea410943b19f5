// What shared surfaces cost.
//   SharedSurfaces  600 1920x1080 frames in GL memory (eight made once by a
//                   test pipeline, taken in turn) sent unpaced by the
//                   shared-surface transport to the surface addon in a real
//                   Node process, which reads one pixel of each frame and
//                   releases it. Figures: frames a second, drops, CPU per
//                   frame of the sender (the whole sending process: the
//                   sending thread, the GL context's thread and the software
//                   renderer's threads, shown apart too, as Mesa blits and
//                   reads back on the CPU) and of the whole reader process.
//                   Floor in the same run: memcpy of eight 8,294,400-byte
//                   frames, taken in turn, through four buffers. Goals: at least 60 frames a
//                   second, none dropped, the sender within 3x of the floor,
//                   the reader under 0.25x.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "gst/GStreamerPlatform.h"
#include "output/SharedSurfaceTransport.h"
#include "support/GlTestFrames.h"

namespace {

using namespace tolvan::bench;

constexpr int kFrames = 600;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 4;
constexpr int kMadeFrames = 8;

// The app's side: the addon reads a pixel of every frame and releases it;
// the frame count goes out when standard input ends.
constexpr const char* kReader = R"(
const surfaces = require(process.env.TOLVAN_SURFACE_ADDON);
let frames = 0;
const name = surfaces.startReceiver((frame) => {
  surfaces.readPixel(frame.id, frame.width - 1, frame.height - 1);
  surfaces.release(frame.id);
  ++frames;
});
process.stdout.write(name + '\n');
process.stdin.on('data', () => {});
process.stdin.on('end', () => {
  process.stdout.write(frames + '\n');
  surfaces.stopReceiver();
});
)";

struct Reader {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  int in = -1;          // its standard input
  std::string name;

  bool start() {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      setenv("TOLVAN_SURFACE_ADDON", TOLVAN_ADDON_DIR "/zadudi-dadudav-eriri.node", 1);
      execlp("node", "node", "-e", kReader, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fdopen(fromChild[0], "r");
    char line[256] = {};
    if (!fgets(line, sizeof line, out)) return false;
    name = line;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return !name.empty();
  }
  // Ends its input and reads the frames it got.
  long finish() {
    close(in);
    char line[64] = {};
    const long frames = fgets(line, sizeof line, out) ? std::atol(line) : -1;
    fclose(out);
    waitpid(pid, nullptr, 0);
    return frames;
  }
};

// CPU seconds per frame of copying the frames, taken in turn as the sender
// takes them, through four buffers as the ring holds them.
double memcpyFloor() {
  std::array<std::vector<uint8_t>, kMadeFrames> frames;
  for (size_t i = 0; i < frames.size(); ++i) frames[i].assign(kFrameBytes, static_cast<uint8_t>(i));
  std::array<std::vector<uint8_t>, 4> buffers;
  for (auto& buffer : buffers) buffer.assign(kFrameBytes, 0);
  const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kFrames; ++i) {
    std::memcpy(buffers[i % 4].data(), frames[i % kMadeFrames].data(), kFrameBytes);
    benchmark::DoNotOptimize(buffers[i % 4].data());
    benchmark::ClobberMemory();
  }
  return (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before) / kFrames;
}

void SharedSurfaces(benchmark::State& state) {
  for (auto _ : state) {
    tolvan::test::GlTestFrames frames(kWidth, kHeight, "videotestsrc pattern=smpte",
                                         kMadeFrames);
    if (!frames.ok()) {
      state.SkipWithError("No GL frames");
      return;
    }
    Reader reader;
    if (!reader.start()) {
      state.SkipWithError("The reader didn't start");
      return;
    }
    std::string error;
    auto transport = tolvan::SharedSurfaceTransport::create(reader.name, error);
    if (!transport) {
      state.SkipWithError(error.c_str());
      return;
    }
    // Once, so the ring, the GL objects and the reader's first frame are made.
    bool fatal = false;
    transport->send("bench", frames.sample(0), kWidth, kHeight, fatal, error);
    const double senderBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double glBefore = threadsCpuSeconds(getpid(), "gstglcontext");
    const double rendererBefore = threadsCpuSeconds(getpid(), "llvmpipe");
    const double readerBefore = processCpuSeconds(reader.pid);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames && !fatal; ++i) {
      transport->send("bench", frames.sample(i % kMadeFrames), kWidth, kHeight, fatal, error);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double sender = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - senderBefore;
    const double gl = threadsCpuSeconds(getpid(), "gstglcontext") - glBefore;
    const double renderer = threadsCpuSeconds(getpid(), "llvmpipe") - rendererBefore;
    const uint64_t dropped = transport->framesDropped();
    transport.reset();
    const double reader_ = processCpuSeconds(reader.pid) - readerBefore;
    const long received = reader.finish();
    if (fatal) {
      state.SkipWithError(error.c_str());
      return;
    }

    const double floor = memcpyFloor();
    state.counters["fps"] = kFrames / seconds;
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["received"] = static_cast<double>(received);
    state.counters["sender_ms_per_frame"] = sender / kFrames * 1e3;
    state.counters["gl_thread_ms_per_frame"] = gl / kFrames * 1e3;
    state.counters["renderer_ms_per_frame"] = renderer / kFrames * 1e3;
    state.counters["reader_ms_per_frame"] = reader_ / kFrames * 1e3;
    state.counters["floor_ms_per_frame"] = floor * 1e3;
    state.counters["sender_ratio"] = sender / kFrames / floor;
    state.counters["reader_ratio"] = reader_ / kFrames / floor;
  }
}
BENCHMARK(SharedSurfaces)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  tolvan::gst_platform::prepareEnvironment();
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}

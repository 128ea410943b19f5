// What shared surfaces cost.
//   SharedSurfaces  600 1920x1080 frames in GL memory (eight made once by a
//                   test pipeline, taken in turn) sent unpaced by the
//                   shared-surface transport to the surface addon in a real
//                   Node process, which reads one pixel of each frame and
//                   releases it. Figures: frames a second, drops, CPU per
//                   frame of the sender (the whole sending process: the
//                   sending thread, the frames' GL thread, the transport's
//                   own GL thread that reads back and the software
//                   renderer's threads, shown apart too, as Mesa blits and
//                   reads back on the CPU) and of the whole reader process.
//                   Floor in the same run: memcpy of eight 8,294,400-byte
//                   frames, taken in turn, through four buffers. Goals: at least 60 frames a
//                   second, none dropped, the sender within 3x of the floor,
//                   the reader under 0.25x.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "FloorProcess.h"
#include "NodeSurfaceReader.h"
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
    NodeSurfaceReader reader;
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
    const double readBackBefore = threadsCpuSeconds(getpid(), "surface-reader");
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
    const double readBack = threadsCpuSeconds(getpid(), "surface-reader") - readBackBefore;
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
    state.counters["read_back_thread_ms_per_frame"] = readBack / kFrames * 1e3;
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

// Milliseconds per 1920x1080 RGBA frame for each path of the look processor,
// with one worker and with larger pools, beside a memcpy of the same frame
// (the memory floor) measured in the same run.
//
// Counters: ms_per_frame; x_memcpy = ms_per_frame / memcpy's ms_per_frame
// (goal for the table path: at most 3); speedup = the one-worker time of the
// same path / this time, and efficiency = speedup / workers (goal: at least
// 0.7 up to four workers). Only the worker counts that this machine's
// hardware threads allow are run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "input/LookProcessor.h"

namespace {

using tolvan::LookParams;
using tolvan::LookProcessor;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kStride = kWidth * 4;
constexpr size_t kBytes = static_cast<size_t>(kStride) * kHeight;

// A picture with smooth gradients, some noise and a green block, so the key
// and the spill ramp see every case.
const std::vector<uint8_t>& sourceFrame() {
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> f(kBytes);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>(seed >> 28) - 8;
        uint8_t* p = f.data() + static_cast<size_t>(y) * kStride + x * 4;
        const bool green = x > kWidth / 4 && x < kWidth * 3 / 4 && y > kHeight / 4 && y < kHeight * 3 / 4;
        const int r = green ? 30 + noise : x * 255 / kWidth;
        const int g = green ? 200 + noise : y * 255 / kHeight;
        const int b = green ? 40 + noise : (x + y) * 255 / (kWidth + kHeight);
        p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
        p[3] = 255;
      }
    }
    return f;
  }();
  return frame;
}

double g_memcpyMs = 0.0;
std::map<std::string, double> g_oneWorkerMs;

double elapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The floor used for ratios when the memcpy benchmark was filtered out.
double memcpyFloorMs() {
  if (g_memcpyMs > 0.0) return g_memcpyMs;
  std::vector<uint8_t> dst(kBytes);
  const auto& src = sourceFrame();
  std::memcpy(dst.data(), src.data(), kBytes);
  double total = 0.0;
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::ClobberMemory();
    total += elapsedMs(start);
  }
  g_memcpyMs = total / kRuns;
  return g_memcpyMs;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> dst(kBytes);
  const auto& src = sourceFrame();
  double total = 0.0;
  int64_t frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::ClobberMemory();
    const double ms = elapsedMs(start);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++frames;
  }
  g_memcpyMs = total / static_cast<double>(frames);
  state.counters["ms_per_frame"] = g_memcpyMs;
  state.SetBytesProcessed(static_cast<int64_t>(kBytes) * frames);
}

LookParams tableLook() {
  LookParams look;
  look.color.enabled = true;
  look.color.brightness = 0.03f;
  look.color.gammaInv = 0.85f;
  look.color.whiteBalance = {1.05f, 1.0f, 0.95f};
  look.grade.enabled = true;
  look.grade.lift = {0.02f, 0.0f, 0.03f};
  look.grade.gain = {0.98f, 1.0f, 0.95f};
  return look;
}

LookParams colourLook() {
  LookParams look = tableLook();
  look.color.contrast = 1.1f;
  look.color.saturation = 1.2f;
  look.color.hueCos = std::cos(0.2f);
  look.color.hueSin = std::sin(0.2f);
  look.color.shadows = 0.05f;
  look.color.highlights = -0.05f;
  return look;
}

LookParams keyLook() {
  LookParams look;
  look.key.enabled = true;
  // Pure green's Cb and Cr.
  look.key.cb = 0.5f + (0.0f - 0.7152f) * 0.53890926f;
  look.key.cr = 0.5f + (0.0f - 0.7152f) * 0.63500124f;
  look.key.similarity = 0.3f;
  look.key.smoothness = 0.1f;
  look.key.spill = 0.15f;
  return look;
}

LookParams lutLook() {
  constexpr int n = 33;
  auto data = std::make_shared<std::vector<float>>(static_cast<size_t>(n) * n * n * 3);
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        float* e = data->data() + 3 * (static_cast<size_t>(b) * n * n + g * n + r);
        const float fr = static_cast<float>(r) / (n - 1);
        const float fg = static_cast<float>(g) / (n - 1);
        const float fb = static_cast<float>(b) / (n - 1);
        e[0] = std::sqrt(fr) * 0.9f + fb * 0.1f;
        e[1] = fg * fg;
        e[2] = 0.5f * (fb + fr * fg);
      }
    }
  }
  LookParams look;
  look.lut.stage = 2;
  look.lut.size = n;
  look.lut.amount = 0.8f;
  look.lut.data = std::move(data);
  return look;
}

enum class Path { Table, Colour, Key, Lut, Rotation };

const char* pathName(Path path) {
  switch (path) {
    case Path::Table: return "table";
    case Path::Colour: return "colour";
    case Path::Key: return "key";
    case Path::Lut: return "lut";
    case Path::Rotation: return "rotation";
  }
  return "?";
}

void BM_Look(benchmark::State& state, Path path) {
  const int workers = static_cast<int>(state.range(0));
  LookProcessor processor(workers);
  LookParams look;
  switch (path) {
    case Path::Table: look = tableLook(); break;
    case Path::Colour: look = colourLook(); break;
    case Path::Key: look = keyLook(); break;
    case Path::Lut: look = lutLook(); break;
    case Path::Rotation: break;
  }
  if (path != Path::Rotation) {
    // The figures only mean something if each look takes the path it names.
    const bool eightBit = LookProcessor::Prepared(look).eightBit;
    if (eightBit != (path == Path::Table)) {
      state.SkipWithError("look does not take the intended path");
      return;
    }
    processor.set(look);
  }

  const auto& src = sourceFrame();
  std::vector<uint8_t> frame(kBytes);
  const auto runFrame = [&] {
    if (path == Path::Rotation) {
      processor.rotate(frame.data(), kWidth, kHeight, kStride, 15.0);
    } else {
      processor.process(frame.data(), kWidth, kHeight, kStride);
    }
  };
  // One untimed frame first, as in a running input: the scratch buffers have
  // their size and every worker has run once. Otherwise each worker count
  // pays for growing buffers again inside its timed frames.
  std::memcpy(frame.data(), src.data(), kBytes);
  runFrame();
  double total = 0.0;
  int64_t frames = 0;
  for (auto _ : state) {
    // Every frame starts from the same picture; the copy is not timed. It
    // also keeps frames apart long enough for the workers to go back to
    // sleep between them, as they do between the frames of a live input.
    std::memcpy(frame.data(), src.data(), kBytes);
    const auto start = std::chrono::steady_clock::now();
    runFrame();
    benchmark::ClobberMemory();
    const double ms = elapsedMs(start);
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++frames;
  }
  const double msPerFrame = total / static_cast<double>(frames);
  state.counters["ms_per_frame"] = msPerFrame;
  state.counters["x_memcpy"] = msPerFrame / memcpyFloorMs();
  if (workers == 1) g_oneWorkerMs[pathName(path)] = msPerFrame;
  const auto one = g_oneWorkerMs.find(pathName(path));
  if (one != g_oneWorkerMs.end()) {
    const double speedup = one->second / msPerFrame;
    state.counters["speedup"] = speedup;
    state.counters["efficiency"] = speedup / workers;
  }
}

int maxWorkers() { return LookProcessor::defaultWorkerCount(std::thread::hardware_concurrency()); }

void registerAll() {
  benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (Path path : {Path::Table, Path::Colour, Path::Key, Path::Lut, Path::Rotation}) {
    auto* b = benchmark::RegisterBenchmark((std::string("look/") + pathName(path)).c_str(),
                                           [path](benchmark::State& state) { BM_Look(state, path); });
    b->UseManualTime()->Unit(benchmark::kMillisecond)->ArgName("workers");
    for (int n = 1; n <= maxWorkers(); ++n) b->Arg(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto prepare = [] {
    registerAll();
    return true;
  };
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kNone, .prepare = prepare});
}

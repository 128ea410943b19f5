// Cost of the audio processor per stereo frame: the full chain with every
// stage on, and each stage alone. Every figure is also given as a real-time
// factor at 48 kHz and as a ratio to a floor measured in the same run: the
// cheapest pass that touches every sample (float to double, one gain, back).
#include "audio/AudioProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

namespace {

using tolvan::AudioProcessingParams;
using tolvan::AudioProcessor;

constexpr int kRate = 48000;
// 10 ms, the usual buffer of a capture source.
constexpr std::size_t kBlockFrames = 480;
constexpr std::size_t kSignalFrames = 2 * kRate;

// Two seconds of programme-like sound: three partials plus noise under an
// envelope that steps through loud, medium and near-silent passages, so that
// the gate opens and closes, the compressor and limiter work and the auto
// level moves.
const std::vector<float>& signal() {
  static const std::vector<float> samples = [] {
    std::vector<float> out(kSignalFrames * 2);
    const double levels[] = {0.9, 0.25, 0.0003, 0.6, 0.05, 0.0};
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < kSignalFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double level = levels[(i / (kRate / 4)) % std::size(levels)];
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.2;
      const double tone = 0.5 * std::sin(2 * std::numbers::pi * 110 * t) +
                          0.3 * std::sin(2 * std::numbers::pi * 1000 * t) +
                          0.2 * std::sin(2 * std::numbers::pi * 6000 * t);
      out[2 * i] = static_cast<float>(level * (tone + n));
      out[2 * i + 1] = static_cast<float>(level * (0.8 * tone - n));
    }
    return out;
  }();
  return samples;
}

// Copies the next block of the signal into `block`, as a capture would.
struct Feed {
  std::size_t position = 0;
  void next(std::vector<float>& block) {
    const std::vector<float>& s = signal();
    std::memcpy(block.data(), s.data() + position * 2, kBlockFrames * 2 * sizeof(float));
    position = (position + kBlockFrames) % (kSignalFrames - kBlockFrames);
  }
};

void floorPass(std::vector<float>& block, double gain) {
  for (float& v : block) v = static_cast<float>(static_cast<double>(v) * gain);
}

double floorNsPerFrame() {
  static const double ns = [] {
    std::vector<float> block(kBlockFrames * 2);
    Feed feed;
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
      const int blocks = 2000;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < blocks; ++i) {
        feed.next(block);
        floorPass(block, 0.5);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
      }
      const std::chrono::duration<double, std::nano> spent =
          std::chrono::steady_clock::now() - start;
      best = std::min(best, spent.count() / (blocks * static_cast<double>(kBlockFrames)));
    }
    return best;
  }();
  return ns;
}

// Plain figures per stereo frame, from the loop's own clock.
void report(benchmark::State& state, std::chrono::steady_clock::duration spent) {
  const double frames = static_cast<double>(state.iterations()) * kBlockFrames;
  const double ns = std::chrono::duration<double, std::nano>(spent).count() / frames;
  state.counters["ns_per_frame"] = ns;
  state.counters["realtime_x"] = 1e9 / kRate / ns;
  state.counters["vs_floor"] = ns / floorNsPerFrame();
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void BM_Floor(benchmark::State& state) {
  std::vector<float> block(kBlockFrames * 2);
  Feed feed;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    feed.next(block);
    floorPass(block, 0.5);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report(state, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_Floor);

void runChain(benchmark::State& state, const std::function<void(AudioProcessingParams&)>& setup) {
  AudioProcessingParams params;
  setup(params);
  AudioProcessor processor;
  processor.set(params);
  std::vector<float> block(kBlockFrames * 2);
  Feed feed;
  // One pass over the signal first, so every envelope is in its working range.
  for (std::size_t i = 0; i < kSignalFrames / kBlockFrames; ++i) {
    feed.next(block);
    processor.process(block.data(), kBlockFrames, kRate);
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    feed.next(block);
    processor.process(block.data(), kBlockFrames, kRate);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  report(state, std::chrono::steady_clock::now() - start);
}

void enableMatrix(AudioProcessingParams& p) {
  p.format = "mono";
  p.channelMix = "swap";
  p.balance = 0.3;
}
void enableGate(AudioProcessingParams& p) {
  p.gate.enabled = true;
  p.gate.thresholdDb = -40;
}
void enableEq(AudioProcessingParams& p) {
  p.eq.enabled = true;
  p.eq.lowDb = 4;
  p.eq.midDb = -3;
  p.eq.highDb = 6;
}
void enableCompressor(AudioProcessingParams& p) {
  p.compressor.enabled = true;
  p.compressor.thresholdDb = -20;
  p.compressor.makeupDb = 6;
}
void enableAutoLevel(AudioProcessingParams& p) {
  p.autoLevel.enabled = true;
  p.autoLevel.targetDb = -6;
}

void BM_Inactive(benchmark::State& state) {
  runChain(state, [](AudioProcessingParams&) {});
}
void BM_ChannelMatrix(benchmark::State& state) { runChain(state, enableMatrix); }
void BM_Gate(benchmark::State& state) { runChain(state, enableGate); }
void BM_Equaliser(benchmark::State& state) { runChain(state, enableEq); }
void BM_Compressor(benchmark::State& state) { runChain(state, enableCompressor); }
void BM_AutoLevelAndLimiter(benchmark::State& state) { runChain(state, enableAutoLevel); }
void BM_FullChain(benchmark::State& state) {
  runChain(state, [](AudioProcessingParams& p) {
    enableMatrix(p);
    enableGate(p);
    enableEq(p);
    enableCompressor(p);
    enableAutoLevel(p);
  });
}
BENCHMARK(BM_Inactive);
BENCHMARK(BM_ChannelMatrix);
BENCHMARK(BM_Gate);
BENCHMARK(BM_Equaliser);
BENCHMARK(BM_Compressor);
BENCHMARK(BM_AutoLevelAndLimiter);
BENCHMARK(BM_FullChain);

}  // namespace

BENCHMARK_MAIN();

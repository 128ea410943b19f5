// The shared-graphics reader: the time to read and convert a new picture
// (its own copyUs) at 1920x1080 and 8192x8192, straight RGBA (layout 2) and
// premultiplied BGRA with every alpha 128 (layout 1, every pixel divided),
// beside a memcpy of the same bytes (the floor) measured in the same run;
// and the reader's CPU over 10 s while the file stays unchanged.
//
// Counters: us_per_picture; x_memcpy = us_per_picture / memcpy's (goals:
// layout 2 at most 2, layout 1 at most 4); idle: core_percent (goal: under 1).
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FrameCpu.h"
#include "input/SharedFrameReader.h"
#include "support/FrameFileWriter.h"
#include "support/TempDir.h"

namespace {

using tolvan::SharedFrameReader;
using tolvan::test::FrameFileWriter;
using tolvan::test::FrameHeader;

std::map<int64_t, double> g_memcpyUs;  // by picture width

size_t bytesOf(int64_t width, int64_t height) { return static_cast<size_t>(width * height * 4); }

double memcpyUs(int64_t width, int64_t height) {
  const auto known = g_memcpyUs.find(width);
  if (known != g_memcpyUs.end()) return known->second;
  const size_t bytes = bytesOf(width, height);
  std::vector<uint8_t> src(bytes, 7);
  std::vector<uint8_t> dst(bytes, 0);
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
    runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return g_memcpyUs[width] = tolvan::bench::median(runs);
}

void BM_Memcpy(benchmark::State& state) {
  const int64_t width = state.range(0);
  const int64_t height = state.range(1);
  g_memcpyUs.erase(width);
  for (auto _ : state) {
    const double us = memcpyUs(width, height);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["us_per_picture"] = memcpyUs(width, height);
}

// A reader whose appsrc is not playing: every push is dropped at once, so
// its two pooled buffers take turns and no picture waits downstream.
void BM_ReadPicture(benchmark::State& state) {
  const int64_t width = state.range(0);
  const int64_t height = state.range(1);
  const auto layout = static_cast<uint32_t>(state.range(2));
  gst_init(nullptr, nullptr);
  tolvan::test::TempDir dir;
  FrameFileWriter writer(dir.file("frames"));
  FrameHeader header;
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.layout = layout;
  writer.writeSolid(header, 90, 60, 30, layout == 1 ? 128 : 255);
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  gst_object_ref_sink(appsrc);
  uint64_t sequence = 0;
  {
    SharedFrameReader reader(writer.path, appsrc);
    for (int warm = 0; warm < 3; ++warm) {
      writer.setSequence(sequence += 2);
      reader.poll();
    }
    std::vector<double> runs;
    for (auto _ : state) {
      writer.setSequence(sequence += 2);
      const uint64_t before = reader.copyUsTotal.load();
      reader.poll();
      const double us = static_cast<double>(reader.copyUsTotal.load() - before);
      runs.push_back(us);
      state.SetIterationTime(us / 1e6);
    }
    const double us = tolvan::bench::median(runs);
    state.counters["us_per_picture"] = us;
    state.counters["x_memcpy"] = us / memcpyUs(width, height);
  }
  gst_object_unref(appsrc);
}

void BM_IdleReader(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  tolvan::test::TempDir dir;
  FrameFileWriter writer(dir.file("frames"));
  FrameHeader header;
  header.width = 1920;
  header.height = 1080;
  writer.writeSolid(header, 1, 2, 3, 255);
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  gst_object_ref_sink(appsrc);
  for (auto _ : state) {
    SharedFrameReader reader(writer.path, appsrc);
    reader.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first picture read
    const double cpuBefore = tolvan::bench::processCpuNs();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const double cpuNs = tolvan::bench::processCpuNs() - cpuBefore;
    reader.stop();
    state.SetIterationTime(wallNs / 1e9);
    state.counters["core_percent"] = 100.0 * cpuNs / wallNs;
  }
  gst_object_unref(appsrc);
}

}  // namespace

BENCHMARK(BM_Memcpy)->Args({1920, 1080})->Args({8192, 8192})->UseManualTime()->Iterations(1);
BENCHMARK(BM_ReadPicture)
    ->ArgNames({"width", "height", "layout"})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 1})
    ->Args({8192, 8192, 2})
    ->Args({8192, 8192, 1})
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

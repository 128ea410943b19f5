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

// The reader's appsrc feeds a fakesink, which lets each picture go at
// once; between pictures the bench waits for that, so the reader reuses
// its pooled buffers as it does downstream of a live input.
struct SinkPipeline {
  SinkPipeline() {
    gst_init(nullptr, nullptr);
    pipeline = gst_parse_launch(
        "appsrc name=src format=time is-live=true do-timestamp=true block=false ! "
        "fakesink sync=false",
        nullptr);
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~SinkPipeline() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(appsrc);
    gst_object_unref(pipeline);
  }
  void drain() const {
    guint64 queued = 1;
    for (int i = 0; i < 1000 && queued > 0; ++i) {
      g_object_get(appsrc, "current-level-buffers", &queued, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  GstElement* pipeline = nullptr;
  GstElement* appsrc = nullptr;
};

void BM_ReadPicture(benchmark::State& state) {
  const int64_t width = state.range(0);
  const int64_t height = state.range(1);
  const auto layout = static_cast<uint32_t>(state.range(2));
  const SinkPipeline sink;
  tolvan::test::TempDir dir;
  FrameFileWriter writer(dir.file("frames"));
  FrameHeader header;
  header.width = static_cast<uint32_t>(width);
  header.height = static_cast<uint32_t>(height);
  header.layout = layout;
  writer.writeSolid(header, 90, 60, 30, layout == 1 ? 128 : 255);
  uint64_t sequence = 0;
  SharedFrameReader reader(writer.path, sink.appsrc);
  for (int warm = 0; warm < 3; ++warm) {
    writer.setSequence(sequence += 2);
    reader.poll();
    sink.drain();
  }
  // The floor: a memcpy of the same bytes, timed in the same iterations
  // right before each picture, so that both meet the same caches and clocks.
  const auto bytes = static_cast<size_t>(width * height * 4);
  std::vector<uint8_t> from(bytes, 7);
  std::vector<uint8_t> to(bytes, 0);
  std::vector<double> runs;
  std::vector<double> floors;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    floors.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    writer.setSequence(sequence += 2);
    const uint64_t before = reader.copyUsTotal.load();
    reader.poll();
    const double us = static_cast<double>(reader.copyUsTotal.load() - before);
    runs.push_back(us);
    state.SetIterationTime(us / 1e6);
    sink.drain();
  }
  const double us = tolvan::bench::median(runs);
  const double floor = tolvan::bench::median(floors);
  state.counters["us_per_picture"] = us;
  state.counters["memcpy_us"] = floor;
  state.counters["x_memcpy"] = us / floor;
}

void BM_IdleReader(benchmark::State& state) {
  const SinkPipeline sink;
  tolvan::test::TempDir dir;
  FrameFileWriter writer(dir.file("frames"));
  FrameHeader header;
  header.width = 1920;
  header.height = 1080;
  writer.writeSolid(header, 1, 2, 3, 255);
  for (auto _ : state) {
    SharedFrameReader reader(writer.path, sink.appsrc);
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
}

}  // namespace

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

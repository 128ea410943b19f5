// What handing a frame to a scene layer costs on its source tap's thread:
// ns per 1920x1080 frame through a tap into ScenePipeline::push for a layer
// cropped a quarter at each side (a running "cpu" scene; each frame finds
// the layer's appsrc drained).
//
// The floor is a consumer of an identical tap that copies the buffer's
// header, stamps it and pushes it with the same "push-buffer" action into an
// appsrc with the same properties (appsrc ! queue leaky=downstream
// max-size-buffers=2 ! fakesink). The scene and the floor take turns frame
// by frame, so both meet the same load on the machine. Goal: within 2x.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "AppsrcFloor.h"
#include "BenchMain.h"
#include "composition/CompositionBackend.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "production/ScenePipeline.h"

namespace {

using tolvan::bench::drained;
using tolvan::ManagedPipeline;
using tolvan::MediaTap;
using tolvan::ScenePipeline;

struct SceneSubject {
  SceneSubject() {
    tolvan::SceneSpec spec;
    tolvan::SceneLayerSpec layer;
    layer.source = "program";
    layer.crop.left = layer.crop.right = 0.25;
    spec.layers.push_back(layer);
    scene = std::make_unique<ScenePipeline>("bench", spec, *tolvan::findCompositionBackend("cpu"),
                                            std::vector<std::shared_ptr<MediaTap>>{tap},
                                            std::make_shared<MediaTap>(), nullptr, nullptr);
    if (!scene->start(error)) return;
    appsrc = scene->layers()[0]->appsrc;
  }
  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  std::unique_ptr<ScenePipeline> scene;
  GstElement* appsrc = nullptr;  // the scene's
  std::string error;
};

// appsrc ! queue max-size-buffers=2 leaky=downstream ! fakesink sync=false
struct FloorSubject {
  FloorSubject() {
    appsrc = tolvan::bench::startAppsrcFloor(pipeline, error);
    if (appsrc) consumer = tap->subscribe(tolvan::bench::floorConsumer(appsrc, pipeline.pipeline), true);
  }
  ~FloorSubject() {
    if (consumer) tap->unsubscribe(consumer);
    pipeline.stop("bench over");
  }
  std::shared_ptr<MediaTap> tap = std::make_shared<MediaTap>();
  ManagedPipeline pipeline{"floor", "bench", {}};
  GstElement* appsrc = nullptr;  // the pipeline's
  int consumer = 0;
  std::string error;
};

void Push(benchmark::State& state) {
  SceneSubject scene;
  FloorSubject floor;
  if (!scene.error.empty()) return state.SkipWithError(scene.error.c_str());
  if (!floor.error.empty()) return state.SkipWithError(floor.error.c_str());
  GstBuffer* frame = gst_buffer_new_allocate(nullptr, 1920 * 1080 * 4, nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=AYUV,width=1920,height=1080,"
                                       "framerate=30/1");
  GstClock* clock = gst_system_clock_obtain();
  // The scene takes frames once its pipeline has a clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (scene.scene->layers()[0]->frames.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    scene.tap->push(frame, caps, gst_clock_get_time(clock));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double seconds[2] = {0, 0};
  bool turn = false;
  for (auto _ : state) {
    turn = !turn;
    double took = 0;
    for (int k = 0; k < 2; ++k) {
      const bool isFloor = (k == 0) != turn;
      GstElement* appsrc = isFloor ? floor.appsrc : scene.appsrc;
      MediaTap& tap = isFloor ? *floor.tap : *scene.tap;
      if (!drained(appsrc)) {
        state.SkipWithError("the appsrc did not drain");
        break;
      }
      const GstClockTime now = gst_clock_get_time(clock);
      const auto start = std::chrono::steady_clock::now();
      tap.push(frame, caps, now);
      const std::chrono::duration<double> pushed = std::chrono::steady_clock::now() - start;
      seconds[isFloor] += pushed.count();
      if (!isFloor) took = pushed.count();
    }
    state.SetIterationTime(took);
  }
  const auto& layer = *scene.scene->layers()[0];
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ns_per_push"] = seconds[0] * 1e9 / iterations;
  state.counters["floor_ns_per_push"] = seconds[1] * 1e9 / iterations;
  state.counters["ratio"] = seconds[1] > 0 ? seconds[0] / seconds[1] : 0.0;
  state.counters["dropped"] = static_cast<double>(layer.droppedFrames.load());
  std::printf("\nscene push %.0f ns, floor %.0f ns: %.2fx (goal within 2x)\n",
              seconds[0] * 1e9 / iterations, seconds[1] * 1e9 / iterations,
              seconds[1] > 0 ? seconds[0] / seconds[1] : 0.0);
  gst_object_unref(clock);
  gst_buffer_unref(frame);
  gst_caps_unref(caps);
}
BENCHMARK(Push)->UseManualTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  return tolvan::bench::runBenchmarks(
      argc, argv, {.gst = tolvan::bench::GstStart::kPlainInit, .quietLog = true});
}

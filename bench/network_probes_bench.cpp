// Nanoseconds per frame that the network receiver's four probes (received,
// parsed with its timing SEI search, decoded, delivered) add on the pads of
// an SRT head, beside the same pushes through empty probes on the same pads
// (the floor), measured in the same run. Each frame is one 20 KB access
// unit with its timing SEI pushed through four pad pairs.
//
// Cases: "in step" delivers each frame before the next arrives (the usual
// case: one record held); "120 held" keeps the receiver's 120 frame
// records full and has the decoder and the hand-off ask for the oldest, so
// that every search walks all of them (the worst case).
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchMain.h"
#include "network/NetworkReceiver.h"
#include "network/TimingSei.h"

namespace {

using tolvan::NetworkReceiver;

enum Mode { kEmpty, kInStep, kHeld120 };
constexpr uint64_t kHeld = 120;

// A source pad linked to a sink pad that drops what it gets.
struct PadPair {
  GstPad* src = nullptr;
  GstPad* sink = nullptr;
};

PadPair linkToDrain(GstPad* src) {
  PadPair pair{src, gst_pad_new("sink", GST_PAD_SINK)};
  gst_pad_set_chain_function_full(
      pair.sink,
      [](GstPad*, GstObject*, GstBuffer* buffer) {
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
      },
      nullptr, nullptr);
  gst_pad_set_event_function_full(
      pair.sink,
      [](GstPad*, GstObject*, GstEvent* event) -> gboolean {
        gst_event_unref(event);
        return TRUE;
      },
      nullptr, nullptr);
  gst_pad_set_active(pair.src, TRUE);
  gst_pad_set_active(pair.sink, TRUE);
  gst_pad_link(pair.src, pair.sink);
  gst_pad_push_event(pair.src, gst_event_new_stream_start("network-probes"));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pair.src, gst_event_new_segment(&segment));
  return pair;
}

GstBuffer* accessUnit() {
  std::vector<uint8_t> bytes = tolvan::network::buildTimingSeiNal({1, 1000, 2000});
  bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x41, 0x9A});
  for (int i = 0; bytes.size() < 20 * 1024; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + i % 64));
  return gst_buffer_new_memdup(bytes.data(), bytes.size());
}

std::map<int, double> g_nsPerFrame;

void Probes(benchmark::State& state) {
  const Mode mode = static_cast<Mode>(state.range(0));
  gst_init(nullptr, nullptr);
  GstElement* source = gst_element_factory_make("srtsrc", "src");
  if (source == nullptr) {
    state.SkipWithError("no srtsrc");
    return;
  }
  gst_object_ref_sink(source);
  // The SRT source's own pad carries the received probe; it is activated
  // without starting the element, which would open a socket.
  GstPad* sourcePad = gst_element_get_static_pad(source, "src");
  gst_pad_set_activatemode_function_full(
      sourcePad, [](GstPad*, GstObject*, GstPadMode, gboolean) -> gboolean { return TRUE; },
      nullptr, nullptr);
  std::array<PadPair, 4> pads = {linkToDrain(sourcePad),
                                 linkToDrain(gst_pad_new("src", GST_PAD_SRC)),
                                 linkToDrain(gst_pad_new("src", GST_PAD_SRC)),
                                 linkToDrain(gst_pad_new("src", GST_PAD_SRC))};

  tolvan::NetworkConfig config;
  config.port = 9000;
  auto receiver = std::make_shared<NetworkReceiver>(config);
  if (mode == kEmpty) {
    for (PadPair& pair : pads) {
      gst_pad_add_probe(
          pair.src, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    }
  } else {
    receiver->attachSource(source);
    receiver->watchParsed(pads[1].src);
    receiver->watchDecoded(pads[2].src);
    receiver->watchDelivered(pads[3].src);
  }

  GstBuffer* unit = accessUnit();
  std::array<GstBuffer*, 3> frames = {gst_buffer_copy(unit), gst_buffer_copy(unit), unit};
  uint64_t frame = kHeld;
  const auto push = [&](uint64_t parsedPts, uint64_t laterPts) {
    GST_BUFFER_PTS(frames[0]) = parsedPts;
    GST_BUFFER_PTS(frames[1]) = laterPts;
    GST_BUFFER_PTS(frames[2]) = laterPts;
    gst_pad_push(pads[0].src, gst_buffer_ref(frames[0]));
    gst_pad_push(pads[1].src, gst_buffer_ref(frames[0]));
    gst_pad_push(pads[2].src, gst_buffer_ref(frames[1]));
    gst_pad_push(pads[3].src, gst_buffer_ref(frames[2]));
  };
  if (mode == kHeld120) {
    for (uint64_t i = 0; i < kHeld; ++i) {
      GST_BUFFER_PTS(frames[0]) = i;
      gst_pad_push(pads[1].src, gst_buffer_ref(frames[0]));
    }
  }
  for (auto _ : state) {
    ++frame;
    push(frame, mode == kHeld120 ? frame - kHeld + 1 : frame);
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (mode != kEmpty) {
    tolvan::Json record;
    receiver->addStats(record);
    if (record["timing"]["decodeMs"].is_null() || record["timing"]["handoffMs"].is_null()) {
      state.SkipWithError("the probes matched no frame");
    }
  }

  for (GstBuffer* buffer : frames) gst_buffer_unref(buffer);
  for (PadPair& pair : pads) {
    gst_pad_unlink(pair.src, pair.sink);
    gst_pad_set_active(pair.src, FALSE);
    gst_object_unref(pair.src);
    gst_object_unref(pair.sink);
  }
  gst_object_unref(source);
}
BENCHMARK(Probes)->Arg(kEmpty)->Arg(kInStep)->Arg(kHeld120);

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("ns_per_frame");
      if (run.error_occurred || it == run.counters.end()) continue;
      const auto slash = run.benchmark_name().find('/');
      g_nsPerFrame[std::stoi(run.benchmark_name().substr(slash + 1))] = it->second.value * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto summary = [] {
    if (g_nsPerFrame.count(kEmpty) == 0) return;
    const double floor = g_nsPerFrame[kEmpty];
    std::printf("\nfloor (four pushes through empty probes): %.0f ns per frame\n", floor);
    for (const auto& [mode, name] :
         {std::pair{kInStep, "in step"}, std::pair{kHeld120, "120 held"}}) {
      if (g_nsPerFrame.count(mode) == 0) continue;
      const double ns = g_nsPerFrame[mode];
      std::printf("%-9s %6.0f ns per frame, %5.0f ns added by the probes (x_floor %.2f)\n", name,
                  ns, ns - floor, ns / floor);
    }
  };
  Summary reporter;
  return tolvan::bench::runBenchmarks(
      argc, argv,
      {.gst = tolvan::bench::GstStart::kNone, .reporter = &reporter, .summary = summary});
}

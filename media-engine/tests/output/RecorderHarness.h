// A recorder in this test process on taps that the test feeds, with the
// recording manager's callables replaced by recorders of what it reports.
#pragma once

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/EncoderCatalogue.h"
#include "composition/CompositionBackend.h"
#include "output/Recorder.h"
#include "support/CallbackRecorder.h"
#include "support/MainLoopPump.h"
#include "support/StandInEncoders.h"
#include "support/TempDir.h"
#include "support/TestTaps.h"

namespace tolvan::test {

// A plan for `element`: its row of the encoder catalogue when the registry
// has it, else a row of a system-memory encoder taking I420 and NV12; given
// `formats` replace the row's.
inline VideoEncodePlan makePlan(const std::string& element, const std::string& codec = "h264",
                                const std::string& profile = "",
                                std::optional<std::vector<std::string>> formats = std::nullopt) {
  static const std::vector<EncoderInfo> catalogue = discoverEncoders();
  VideoEncodePlan plan;
  plan.encoderInfo.element = element;
  plan.encoderInfo.longName = element;
  plan.encoderInfo.codec = codec;
  plan.encoderInfo.api = element;
  plan.encoderInfo.inputFormats = {"I420", "NV12"};
  plan.encoderInfo.inputMemory = {"system"};
  for (const EncoderInfo& row : catalogue) {
    if (row.element == element) plan.encoderInfo = row;
  }
  if (formats) plan.encoderInfo.inputFormats = *formats;
  plan.encoderInfo.probeStatus = ProbeStatus::PASSED;
  plan.profile = profile;
  return plan;
}

// Runs the main loop for a span of recording; not a wait for an event.
inline void recordFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

inline CompositionBackend backendRow(const std::string& id) {
  const CompositionBackend* row = findCompositionBackend(id);
  return row ? *row : CompositionBackend{};
}

// Stand-in encoders with one behaviour each; they take any raw video and
// announce H.264.
inline void registerRecorderStandIns() {
  const std::string h264 = "video/x-h264, stream-format=byte-stream, alignment=au";
  registerStandInPlugin("tolvanrecorderlifecycle",
                        {
                            {"swallowh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::SWALLOW},
                            {"failh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::FAIL},
                            {"hangh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::HANG},
                            {"stallh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::STALL},
                            {"refusestarth264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::REFUSE_START},
                            // Takes pictures only in GL memory.
                            {"glswallowh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw(memory:GLMemory)"},
                             0,
                             StandInBehaviour::SWALLOW},
                            // "bitrate" that can't change while playing.
                            {"fixedh264enc",
                             "Codec/Encoder/Video",
                             {h264},
                             {"video/x-raw"},
                             0,
                             StandInBehaviour::SWALLOW,
                             {{"bitrate", StandInPropertyType::UINT, 1, 2048000, 2048}}},
                        });
}

// The pictures that leave the recorder's picture entry point.
class EntryWatch {
 public:
  struct Picture {
    uint64_t pts;
    bool discont;
  };

  explicit EntryWatch(GstElement* appsrc) : pad_(gst_element_get_static_pad(appsrc, "src")) {
    probe_ = gst_pad_add_probe(pad_, GST_PAD_PROBE_TYPE_BUFFER, onBuffer,
                               new std::shared_ptr<State>(state_), deleteState);
  }
  ~EntryWatch() {
    gst_pad_remove_probe(pad_, probe_);
    gst_object_unref(pad_);
  }

  std::vector<Picture> pictures() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pictures;
  }

 private:
  // Shared with the probe, which may outlive this watch by one call.
  struct State {
    std::mutex mutex;
    std::vector<Picture> pictures;
  };

  static GstPadProbeReturn onBuffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pictures.push_back(
        {GST_BUFFER_PTS(buffer), GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT) != 0});
    return GST_PAD_PROBE_OK;
  }
  static void deleteState(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  GstPad* pad_ = nullptr;
  gulong probe_ = 0;
};

struct RecorderRun {
  struct Event {
    std::string name;
    Json data;
  };

  RecorderRun(std::string id, RecordingSpec spec, std::vector<VideoEncodePlan> plans,
              TestTaps& taps, const std::string& backend = "cpu",
              std::string aacEncoder = "avenc_aac")
      : RecorderRun(std::move(id), std::move(spec), std::move(plans), taps.video, taps.audio,
                    backend, std::move(aacEncoder)) {}

  RecorderRun(std::string id, RecordingSpec spec, std::vector<VideoEncodePlan> plans,
              std::shared_ptr<MediaTap> video, std::shared_ptr<MediaTap> audio,
              const std::string& backend = "cpu", std::string aacEncoder = "avenc_aac") {
    if (spec.audioCodec == "pcm") aacEncoder.clear();
    const int32_t width = spec.width.value_or(640);
    const int32_t height = spec.height.value_or(360);
    recorder = std::make_unique<Recorder>(
        std::move(id), std::move(spec), std::move(plans), std::move(aacEncoder),
        backendRow(backend), width, height, std::move(video), std::move(audio),
        [this](const std::string& name, const Json& data) {
          events.push_back({name, data});
        },
        [this](const std::string& pipelineId) {
          ManagedPipeline::Callbacks callbacks = pipelineCallbacks.callbacks();
          if (onCallbacks) onCallbacks(pipelineId, callbacks);
          return callbacks;
        },
        [this] { ++finishedNotices; });
  }

  // The states of the state events so far, in order.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.data.value("state", ""));
    return out;
  }
  const Event* lastEvent() const { return events.empty() ? nullptr : &events.back(); }

  bool waitFor(const std::string& state,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    return pumpUntil([&] { return recorder->state() == state; }, bound);
  }
  bool waitForEnd(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return pumpUntil(
        [&] {
          return finishedNotices > 0 || recorder->state() == "stopped" ||
                 recorder->state() == "error";
        },
        bound);
  }
  // Stops and waits for the final state.
  bool stopAndWait(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    recorder->stop();
    return waitForEnd(bound) && pumpUntil([&] { return finishedNotices > 0; }, bound);
  }

  // A child of the running graph, with a new reference; null without one.
  GstElement* element(const char* name) const {
    GstElement* graph = recorder->graph();
    if (!graph) return nullptr;
    GstElement* child = gst_bin_get_by_name(GST_BIN(graph), name);
    gst_object_unref(graph);
    return child;
  }
  bool hasElement(const char* name) const {
    GstElement* child = element(name);
    if (child) gst_object_unref(child);
    return child != nullptr;
  }

  std::vector<Event> events;
  int finishedNotices = 0;
  CallbackRecorder pipelineCallbacks;
  // Lets a test wrap the callbacks of each pipeline the recorder makes.
  std::function<void(const std::string&, ManagedPipeline::Callbacks&)> onCallbacks;
  std::unique_ptr<Recorder> recorder;
};

}  // namespace tolvan::test

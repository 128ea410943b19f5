// What a recorder reports of itself: the running figures sent to the app
// once a second, and the whole description that answers a start and the
// state requests.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "output/Recorder.h"

namespace tolvan {
namespace {

// A stop timing to one decimal; null until it is measured.
Json timing(double ms) {
  if (ms < 0) return nullptr;
  return std::round(ms * 10.0) / 10.0;
}

// The bytes on disk of every file written so far; a file not there yet
// counts 0.
uint64_t fileBytes(const std::vector<std::string>& files, const std::string& path) {
  uint64_t total = 0;
  auto add = [&total](const std::string& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) total += size;
  };
  if (files.empty()) {
    add(path);
  } else {
    for (const std::string& file : files) add(file);
  }
  return total;
}

}  // namespace

Json Recorder::stats() const {
  const RecorderFigures figures = this->figures();
  guint64 duplicated = 0;
  guint64 rateDropped = 0;
  if (GstElement* graph = this->graph()) {
    if (GstElement* rate = gst_bin_get_by_name(GST_BIN(graph), "video-rate")) {
      g_object_get(rate, "duplicate", &duplicated, "drop", &rateDropped, nullptr);
      gst_object_unref(rate);
    }
    gst_object_unref(graph);
  }
  Json out = {
      {spec_.isStream() ? "streamId" : "recordingId", id_},
      {"state", state_},
      {"bytes", sendsToApp() ? figures.bytesSent : fileBytes(figures.files, spec_.path)},
      {"durationMs", figures.lastVideoPts / 1000000},
      {"videoFrames", figures.videoPushed},
      {"droppedFrames", figures.videoDropped + figures.keepUpOverruns},
      {"audioBuffers", figures.audioPushed},
      {"droppedAudioBuffers", figures.audioDropped},
      {"duplicatedFrames", static_cast<uint64_t>(duplicated)},
      {"rateDroppedFrames", static_cast<uint64_t>(rateDropped)},
      {"width", width_},
      {"height", height_},
      {"videoProfile", figures.videoProfile.empty() ? Json(nullptr) : Json(figures.videoProfile)},
  };
  if (figures.stopRequested) {
    out["stopTimings"] = {{"callMs", timing(figures.callMs)},
                          {"fileFinishedMs", timing(figures.fileFinishedMs)},
                          {"releasedMs", timing(figures.releasedMs)}};
  }
  return out;
}

Json Recorder::describe() const {
  Json plans = Json::array();
  for (const VideoEncodePlan& plan : plans_) plans.push_back(plan.toJson());
  Json out = stats();
  if (!spec_.isStream()) out["path"] = spec_.path;
  out["error"] = error_.empty() ? Json(nullptr) : Json(error_);
  out["container"] = spec_.container;
  out["fit"] = spec_.fit;
  out["video"] = {
      {"codec", spec_.videoCodec},
      {"width", width_},
      {"height", height_},
      {"framerate", std::to_string(spec_.fpsNum) + "/" + std::to_string(spec_.fpsDen)},
      {"bitrateKbps", spec_.videoBitrateKbps},
      {"encoder", planIndex_ < plans_.size() ? plans_[planIndex_].toJson() : Json(nullptr)},
  };
  out["audio"] = {
      {"codec", spec_.audioCodec},
      {"encoder", spec_.audioCodec == "pcm" ? Json(nullptr) : Json(aacEncoder_)},
      {"bitrateKbps", spec_.audioBitrateKbps},
  };
  out["plans"] = std::move(plans);
  out["failedPlans"] = failedPlans_;
  out["pipeline"] = pipeline_ ? pipeline_->describe() : Json(nullptr);
  return out;
}

}  // namespace tolvan

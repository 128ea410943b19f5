// What a recorder reports of itself: the running figures sent to the app
// once a second, and the whole description that answers a start and the
// state requests.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "output/Recorder.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

// A stop timing to one decimal; null until it is measured.
Json timing(double ms) {
  if (ms < 0) return nullptr;
  return std::round(ms * 10.0) / 10.0;
}

// The bytes on disk of every file written so far; a file not there yet
// counts 0.
uint64_t fileBytes(const std::vector<std::string>& files) {
  uint64_t total = 0;
  for (const std::string& file : files) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (!error) total += size;
  }
  return total;
}

}  // namespace

void Recorder::captureRate() const {
  GstElement* graph = this->graph();
  if (!graph) return;
  if (GstElement* rate = gst_bin_get_by_name(GST_BIN(graph), "video-rate")) {
    guint64 duplicated = 0;
    guint64 dropped = 0;
    g_object_get(rate, "duplicate", &duplicated, "drop", &dropped, nullptr);
    feed_->noteRate(duplicated, dropped);
    gst_object_unref(rate);
  }
  gst_object_unref(graph);
}

Json Recorder::stats() const {
  captureRate();
  const RecorderFigures figures = this->figures();
  Json out = {
      {spec_.isStream() ? "streamId" : "recordingId", id_},
      {"state", state_},
      {"bytes", sendsToApp() ? figures.bytesSent : fileBytes(figures.files)},
      {"durationMs", figures.lastVideoPts / 1000000},
      {"videoFrames", figures.videoPushed},
      {"droppedFrames", figures.videoDropped + figures.keepUpOverruns},
      {"audioBuffers", figures.audioPushed},
      {"droppedAudioBuffers", figures.audioDropped},
      {"duplicatedFrames", figures.duplicatedFrames},
      {"rateDroppedFrames", figures.rateDroppedFrames},
      {"width", width_},
      {"height", height_},
      {"videoProfile", figures.videoProfile.empty() ? Json(nullptr) : Json(figures.videoProfile)},
  };
  // The files written so far, the requested one first: a recording that
  // outlasts its file's index space goes on in more.
  if (!spec_.isStream()) out["files"] = figures.files;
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

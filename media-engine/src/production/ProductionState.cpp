// The state report: what the app and the request handlers read of
// production and its inputs. Built fresh on every call; it changes nothing
// and reads the streaming threads' counters without resetting them.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "gst/Adapters.h"
#include "input/GpuFrameSource.h"
#include "input/LookProcessor.h"
#include "production/Placement.h"

namespace tolvan {

namespace {

// An empty sink name is reported as null, so a reader can tell an output without a sink from a
// named one without testing for an empty string.
Json outputJson(const ProductionEngine::Output& output) {
  return {{"sink", output.sinkName.empty() ? Json(nullptr) : Json(output.sinkName)},
          {"surface", output.nativeSurface}};
}

}  // namespace

Json ProductionEngine::describe() const {
  Json inputs = Json::array();
  for (const auto& input : inputs_) {
    const InputSource& source = input->source;
    // Null while the input has no pipeline running, so each use below has its own fallback.
    const InputPipeline* pipeline = input->pipeline.get();
    // The pipeline is asked once per input. The keys looked up below then all come from this one
    // report and fit together, and without a pipeline they all come out null.
    const Json described = pipeline ? pipeline->describe() : Json(nullptr);
    auto fromPipeline = [&described](const char* key) {
      // The key has to be tested first: the report is const here, so indexing it can't create an
      // absent entry.
      return described.is_object() && described.contains(key) ? described[key] : Json(nullptr);
    };

    // Stays null for other kinds of input. Embedded sound is told by whether the input has a sound
    // bridge, not by a setting of the device.
    Json capture = nullptr;
    if (source.kind == InputSource::kCapture) {
      const CaptureDevice& device = source.device;
      capture = {{"backend", device.backend},
                 {"vendor", device.vendor.empty() ? Json(nullptr) : Json(device.vendor)},
                 {"card", device.kind == "card"},
                 {"connection", source.connection},
                 {"embeddedAudio", input->audioBridge != nullptr},
                 {"signal", input->signal ? Json(*input->signal) : Json(nullptr)},
                 {"format", input->format}};
    }
    Json delivers = nullptr;
    // Left null while the pipeline turns the picture by any angle, and until its output width is
    // known.
    if (pipeline && pipeline->rotationDegrees == 0.0 && pipeline->outputWidth >= 1) {
      delivers = {{"width", pipeline->outputWidth}, {"height", pipeline->outputHeight}};
    }
    Json size = nullptr;
    // The input's own size, not what the engine scales it to for its boxes.
    if (const auto unscaled = pipeline ? pipeline->beforeFit() : std::nullopt) {
      size = {{"width", unscaled->first}, {"height", unscaled->second}};
    } else if (input->frameBridge && input->frameBridge->width.load() >= 1) {
      // Second choice, for an input whose pipeline can't name its size: what the frame bridge last
      // noted. A width below 1 means no size is known yet, and the report says null.
      size = {{"width", input->frameBridge->width.load()},
              {"height", input->frameBridge->height.load()}};
    }
    Json gpuFrames = nullptr;
    if (source.kind == InputSource::kShared && source.shared.gpuSource) {
      gpuFrames = fromPipeline("gpuFrames");
      // The running pipeline's own counters come first. Without a pipeline, or when it reports
      // none, the graphics card source answers itself, so such a graphic has counters even before
      // it is started.
      if (gpuFrames.is_null()) gpuFrames = source.shared.gpuSource->counters();
    }
    const Json decoder = fromPipeline("decoder");
    // Only a file that isn't a still image can report playback; for other inputs the pipeline
    // isn't even asked.
    const bool playable = source.kind == InputSource::kFile && !source.file.image;

    // The records built above are moved in, as they are made anew for each input and not read
    // again. Being in production is told by the input's appsrc.
    inputs.push_back(
        {{"id", input->id},
         {"kind", InputPipeline::kindName(source)},
         {"state", input->state},
         {"error", input->error.empty() ? Json(nullptr) : Json(input->error)},
         {"device", source.deviceJson()},
         {"mode", source.sourceMode.toJson()},
         {"convertedTo", convertJson(source)},
         {"look", input->look.toJson()},
         {"rect", rectJson(input->placed[kProgram])},
         {"previewRect", rectJson(input->placed[kPreview])},
         {"portraitRect", rectJson(input->placed[kPortrait])},
         {"overlay",
          {{"preview", onOverlay(*input, kPreview)}, {"program", onOverlay(*input, kProgram)}}},
         {"placements",
          {{"preview", placementsJson(input->branches[kPreview])},
           {"program", placementsJson(input->branches[kProgram])},
           {"portrait", placementsJson(input->branches[kPortrait])}}},
         {"crop",
          {{"shared", cropJson(input->sharedCrop)},
           {"delivers", std::move(delivers)},
           {"mode", cutMode_}}},
         {"cropConflict", input->cropConflict},
         {"capture", std::move(capture)},
         {"processing", LookProcessor::activates(input->processing)},
         {"decoder", decoder.is_string() ? decoder : Json(nullptr)},
         {"restarts", input->restarts},
         {"frames", input->frameBridge ? input->frameBridge->frames.load() : 0},
         {"inProduction", input->appsrc != nullptr},
         {"size", std::move(size)},
         {"playback", playable && pipeline ? pipeline->playback() : Json(nullptr)},
         {"pipeline", fromPipeline("pipeline")},
         {"sharedFrames", fromPipeline("sharedFrames")},
         {"gpuFrames", std::move(gpuFrames)}});
  }

  Json failed = Json::array();
  for (const Attempt& attempt : failedBackends_) {
    failed.push_back({{"backend", attempt.backend}, {"error", attempt.error}});
  }

  Json preview = outputJson(outputs_[kPreview]);
  const auto [rateNum, rateDen] = previewRate();
  // The rate aimed at, not a measured one. With a format of 30 fps and a divisor of 4, previewRate
  // gives 15 over 2, reported as 7.5. The division is done in doubles to keep the half.
  preview["fps"] = static_cast<double>(rateNum) / static_cast<double>(rateDen);
  preview["eased"] = previewDivisor_ != 1;
  preview["restoreAfterS"] = restoreAfterS_;
  const std::optional<ProgramFormat> portrait = portraitFormat();

  // The outer preview, program and portrait entries hold two input ids and a format, while those
  // under outputs describe the outputs themselves. A transition counts as running for as long as
  // its tick timer exists. The portrait output is null until it has a compositor, independently of
  // the portrait format.
  return {{"backend", chosenBackend_ ? Json(chosenBackend_->id) : Json(nullptr)},
          {"softwareRenderingOnly", softwareOnly_},
          {"adapter", adapters::sharedAdapterJson()},
          {"failedBackends", std::move(failed)},
          {"format", format_.toJson()},
          {"inputs", std::move(inputs)},
          {"preview", previewInputId_ ? Json(*previewInputId_) : Json(nullptr)},
          {"program", programInputId_ ? Json(*programInputId_) : Json(nullptr)},
          {"black", programBlack_},
          {"fading", fadeTickTimer_ != 0},
          {"retiringPipelines", retiringProductions_.size() + retiringInputs_.size()},
          {"outputs",
           {{"preview", std::move(preview)},
            {"program", outputJson(outputs_[kProgram])},
            {"portrait", outputs_[kPortrait].compositor ? outputJson(outputs_[kPortrait])
                                                        : Json(nullptr)}}},
          {"portrait", portrait ? portrait->toJson() : Json(nullptr)},
          {"pipeline", production_ ? production_->describe() : Json(nullptr)}};
}

}  // namespace tolvan

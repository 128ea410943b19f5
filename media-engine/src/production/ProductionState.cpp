// The state report: what the app and the request handlers read of
// production and its inputs.
#include "production/ProductionEngine.h"

#include "production/Placement.h"

namespace tolvan {

Json ProductionEngine::describe() const {
  Json inputs = Json::array();
  for (const auto& input : inputs_) {
    const InputSource& source = input->source;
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
    inputs.push_back({{"id", input->id},
                      {"kind", InputPipeline::kindName(source)},
                      {"state", input->state},
                      {"error", input->error.empty() ? Json(nullptr) : Json(input->error)},
                      {"device", source.deviceJson()},
                      {"mode", source.sourceMode.toJson()},
                      {"convertedTo", convertJson(source)},
                      {"capture", std::move(capture)},
                      {"restarts", input->restarts},
                      {"frames", input->frameBridge ? input->frameBridge->frames.load() : 0}});
  }
  return {{"backend", chosenBackend_ ? Json(chosenBackend_->id) : Json(nullptr)},
          {"format", format_.toJson()},
          {"inputs", std::move(inputs)},
          {"preview", previewInputId_ ? Json(*previewInputId_) : Json(nullptr)},
          {"program", programInputId_ ? Json(*programInputId_) : Json(nullptr)},
          {"black", programBlack_},
          {"fading", fadeTickTimer_ != 0},
          {"retiringPipelines", retiringProductions_.size() + retiringInputs_.size()}};
}

}  // namespace tolvan

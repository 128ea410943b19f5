// Shared graphics: pictures the app renders itself, read from the frames
// file it names, or (where the platform offers it) taken on the graphics
// card frame by frame.
#include "production/ProductionEngine.h"

#include <memory>

#include "core/Log.h"
#include "input/GpuFrameSource.h"

namespace tolvan {

bool ProductionEngine::addShared(const std::string& id, const SharedConfig& config, bool gpu,
                                 std::string& error, bool replace) {
  // Refused before the id is looked at, so a new and an existing id answer alike.
  if (gpu && !GpuFrameSource::supported()) {
    error = GpuFrameSource::kUnsupported;
    return false;
  }
  SharedConfig shared = config;
  if (gpu) shared.gpuSource = std::make_shared<GpuFrameSource>();
  const std::string place = gpu ? "on the graphics card" : "from " + shared.path;
  if (Input* existing = find(id)) {
    if (!replace || existing->source.kind != InputSource::kShared) {
      error = "Input " + id + " already exists";
      return false;
    }
    existing->source.shared = std::move(shared);
    log::info(Subsystem::INPUT,
              "Graphic " + id + " (" + existing->source.shared.name + ") now " + place);
    reopenInput(*existing, "its frames come another way");
    return true;
  }
  auto input = std::make_unique<Input>();
  input->id = id;
  input->source.kind = InputSource::kShared;
  input->source.shared = std::move(shared);
  log::info(Subsystem::INPUT, "Graphic " + id + " (" + input->source.shared.name + ") " + place);
  addInput(std::move(input));
  return true;
}

void ProductionEngine::graphicsFrame(const std::string& id, const GpuFrameTicket& ticket,
                                     const std::function<void(const GpuFrameResult&)>& done) {
  const Input* input = find(id);
  if (!input || input->source.kind != InputSource::kShared || !input->source.shared.gpuSource) {
    done(GpuFrameResult{false, "No graphic " + id + " on the graphics card", false});
    return;
  }
  if (chosenBackend_ && chosenBackend_->id != "d3d12") {
    done(GpuFrameResult{false, "Program is composed on " + chosenBackend_->id + ", not D3D12", true});
    return;
  }
  input->source.shared.gpuSource->submit(ticket, done);
}

}  // namespace tolvan

// Every command the dispatcher serves, each with its handler. Names are
// unique, so a lookup answers as testing the catalogue row by row would; a
// command not listed here is answered UNKNOWN_COMMAND.
#include "engine/EngineRuntime.h"

#include <string_view>
#include <unordered_map>

namespace tolvan {

// The returned member pointer is called by handleRequest with the request id, the command and its
// params. Many rows share one handler: recording.start and recording.pause both give
// handleRecording, so the command string is passed along for the handler to tell them apart.
// engine.hello and engine.shutdown have no row because handleRequest answers both before it looks
// here; a row for either would never be reached.
EngineRuntime::Handler EngineRuntime::findHandler(std::string_view command) {
  // Built once, on the first call, and only read afterwards. The keys are views that own no
  // characters, which holds because they point at string literals that live as long as the
  // program; a key made from a temporary string would dangle. If a name were listed twice, the map
  // would silently keep the first row and ignore the second, so a new row needs a name not used
  // above.
  static const std::unordered_map<std::string_view, Handler> kCommands = {
      {"engine.clock", &EngineRuntime::handleClock},
      {"engine.ping", &EngineRuntime::handlePing},
      {"engine.setLogLevel", &EngineRuntime::handleSetLogLevel},
      {"engine.getCapabilities", &EngineRuntime::handleGetCapabilities},
      {"testPattern.start", &EngineRuntime::handleTestPatternStart},
      {"testPattern.updateOverlay", &EngineRuntime::handleTestPatternUpdateOverlay},
      {"testPattern.stop", &EngineRuntime::handleTestPatternStop},
      {"pipeline.list", &EngineRuntime::handlePipelineList},
      {"diagnostics.get", &EngineRuntime::handleDiagnostics},
      {"surface.update", &EngineRuntime::handleSurfaceUpdate},
      {"surface.frames", &EngineRuntime::handleFrameSurface},
      {"surface.stopFrames", &EngineRuntime::handleFrameSurface},
      {"devices.listCameras", &EngineRuntime::handleListCameras},
      {"capture.listDevices", &EngineRuntime::handleListCaptureDevices},
      {"capture.listWindows", &EngineRuntime::handleListWindows},
      {"input.addCapture", &EngineRuntime::handleAddCapture},
      {"input.addCamera", &EngineRuntime::handleAddCamera},
      {"capture.testControl", &EngineRuntime::handleCaptureTestControl},
      {"input.addTestSignal", &EngineRuntime::handleAddTestSignal},
      {"input.addFile", &EngineRuntime::handleAddFile},
      {"input.setPlayback", &EngineRuntime::handleSetPlayback},
      {"input.addScreen", &EngineRuntime::handleAddScreen},
      {"input.addNdi", &EngineRuntime::handleAddNdi},
      {"input.addMirror", &EngineRuntime::handleAddMirror},
      {"input.remove", &EngineRuntime::handleRemoveInput},
      {"input.refresh", &EngineRuntime::handleRefreshInput},
      {"input.setProcessing", &EngineRuntime::handleSetProcessing},
      {"input.setLook", &EngineRuntime::handleSetLook},
      {"input.setGain", &EngineRuntime::handleSetGain},
      {"production.getState", &EngineRuntime::handleProduction},
      {"production.setPreview", &EngineRuntime::handleProduction},
      {"production.setProgram", &EngineRuntime::handleProduction},
      {"production.setBlack", &EngineRuntime::handleProduction},
      {"production.setOverlays", &EngineRuntime::handleSetOverlays},
      {"production.configure", &EngineRuntime::handleConfigureProduction},
      {"production.setPortrait", &EngineRuntime::handleSetPortrait},
      {"audio.setMaster", &EngineRuntime::handleAudio},
      {"audio.setProgramInputs", &EngineRuntime::handleAudio},
      {"audio.setBuses", &EngineRuntime::handleAudio},
      {"audio.getState", &EngineRuntime::handleAudio},
      {"devices.listSdiOutputs", &EngineRuntime::handleAudio},
      {"output.start", &EngineRuntime::handleOutput},
      {"output.stop", &EngineRuntime::handleOutput},
      {"output.getState", &EngineRuntime::handleOutput},
      {"recording.start", &EngineRuntime::handleRecording},
      {"recording.stop", &EngineRuntime::handleRecording},
      {"recording.pause", &EngineRuntime::handleRecording},
      {"recording.resume", &EngineRuntime::handleRecording},
      {"recording.getState", &EngineRuntime::handleRecording},
      {"stream.start", &EngineRuntime::handleStream},
      {"stream.stop", &EngineRuntime::handleStream},
      {"stream.setBitrate", &EngineRuntime::handleStream},
      {"audio.addSource", &EngineRuntime::handleAudio},
      {"audio.removeSource", &EngineRuntime::handleAudio},
      {"audio.setSource", &EngineRuntime::handleAudio},
      {"audio.setProcessing", &EngineRuntime::handleAudio},
      {"devices.listAudioInputs", &EngineRuntime::handleAudio},
      {"devices.listAudioOutputs", &EngineRuntime::handleAudio},
      {"audio.feed", &EngineRuntime::handleAudio},
      {"audio.stopFeed", &EngineRuntime::handleAudio},
  };
  // The match is exact and case-sensitive, with no prefix search: "recording.pause" is found,
  // while "Recording.pause" and "recording" are not. Looking up by view copies no string.
  const auto it = kCommands.find(command);
  // Null is the agreed sign for an unlisted name, and handleRequest tests for it before calling.
  // For example, "stream.start" gives handleStream, but "stream.pause" has no row and gives null,
  // as does an empty command.
  return it == kCommands.end() ? nullptr : it->second;
}

}  // namespace tolvan

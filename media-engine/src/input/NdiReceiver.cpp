// The receiving end of an NDI input: ndisrc "src" (never timing out, at the
// source's address when it has one) → ndisrcdemux "demux", whose pads the
// file head takes as a decoder's. NDI inputs come with their own requests;
// until then their receiver is refused like any head not built yet.
#include "input/InputPipeline.h"

namespace tolvan {

bool InputPipeline::buildNdiReceiver(GstElement*& demux, PipelineError& error) {
  demux = nullptr;
  error = PipelineError{"UNSUPPORTED",
                        "Opening a " + kindName(source) + " input isn't in the media engine yet",
                        "src", "", "", false};
  return false;
}

}  // namespace tolvan

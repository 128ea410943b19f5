// The running figures of one recording or stream, for its statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvan {

struct RecorderFigures {
  uint64_t videoPushed = 0;   // pictures pushed into the graph
  uint64_t videoDropped = 0;  // pictures refused at a full entry point
  uint64_t audioPushed = 0;
  uint64_t audioDropped = 0;
  uint64_t keepUpOverruns = 0;  // pictures lost while the encoder fell behind
  // The frame-rate element's repeated and dropped pictures, as last read
  // from the running graph (its own counts start again when it stops).
  uint64_t duplicatedFrames = 0;
  uint64_t rateDroppedFrames = 0;
  uint64_t lastVideoPts = 0;    // ns: the recording's duration so far
  uint64_t bytesSent = 0;       // to the app
  std::string videoProfile;     // as the encoder announced it; empty before
  // The files written so far, the requested one first; empty for a
  // recording sent to the app.
  std::vector<std::string> files;
  bool stopRequested = false;
  double callMs = -1;  // the stop timings; -1 until measured
  double fileFinishedMs = -1;
  double releasedMs = -1;
};

}  // namespace tolvan

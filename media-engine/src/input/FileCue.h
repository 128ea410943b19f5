// A position asked of a file before it can be sought: its decoder has no
// pads yet, or nothing of it has come. A seek then goes nowhere, so the
// position is kept and sought where the trim seek would be, once the file
// opened and its state settled (FilePlayback.cpp). Until that seek flushes,
// nothing the file decodes is shown or heard: neither the pictures from its
// start nor where it stands. A file with an in point is held so until its
// trim seek.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvan {

struct FileConfig;
struct FileContext;

// What is kept: the position and, for a timed start, the wall-clock time
// (epoch milliseconds) it is to be shown at.
struct FileCue {
  int64_t positionNs = 0;
  std::optional<double> atMs;
};

// The file's trim points (the stop is -1 without an out point), and where a
// seek to `positionNs` lands: inside them (FilePlayback.cpp).
int64_t fileTrimStartNs(const FileConfig& file);
int64_t fileTrimStopNs(const FileConfig& file);
int64_t landingOf(const FileConfig& file, int64_t positionNs);

// Main loop: holds what the file hands over from now until its next flush.
// False when it has handed something over already: it can be sought now.
bool holdForCue(FileContext& context);

// Streaming threads: whether this sample may be handed over. The first one
// that may opens the file for good.
bool handsOver(FileContext& context);

// A flush ended (streaming or seeking thread), or the cue's seek failed
// (main loop): what comes now is handed over.
void endCueHold(FileContext& context);

}  // namespace tolvan

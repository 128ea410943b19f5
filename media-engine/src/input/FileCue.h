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

// Main loop, before a seek: nothing more is handed over until its flush, so
// no picture from before the seek shows after it was asked (pausing for the
// seek prerolled one more).
void holdUntilFlush(FileContext& context);

// Whether what the file decodes is held back now (for a seek on its way):
// its end is not the file's end. Any thread.
bool heldBack(const FileContext& context);

// Streaming threads: whether this sample may be handed over. The first one
// that may opens the file for good.
bool handsOver(FileContext& context);

// A flush ended (streaming or seeking thread), or the cue's seek failed
// (main loop): what comes now is handed over.
void endCueHold(FileContext& context);

// A timed start's pipeline plays only once its cued picture came: played
// straight after its seek, the picture decoded after the play went on to
// its sink's wait for the time and was shown only then, the picture from
// before the request meanwhile. Main loop, before the cue's seek: the first
// picture handed over after the seek's flush is awaited.
void awaitCuedPicture(FileContext& context);
// Streaming thread: a flush ended on the picture's hand-off.
void cueFlushed(FileContext& context);
// Streaming thread: a picture was handed over; true when it is the one
// awaited (once).
bool cuedPictureCame(FileContext& context);
// Main loop: none is awaited any longer.
void stopAwaitingCuedPicture(FileContext& context);

}  // namespace tolvan

/*
 * Two lock-free state machines kept in FileContext and moved by the main loop and streaming
 * threads: one gates the hand-off of samples, the other follows one awaited picture from flush to
 * arrival.
 */
#include "input/FileCue.h"

#include "input/FileContext.h"

namespace tolvan {
namespace {

enum HandOver : int32_t { kUndecided = 0, kHeld = 1, kOpen = 2 };
enum CuedPicture : int32_t { kNotAwaited = 0, kAwaitingFlush = 1, kAwaitingPicture = 2 };

}  // namespace

bool holdForCue(FileContext& context) {
  int32_t state = kUndecided;
  // One exchange: a sample either came first and opened the file, or it
  // finds it held.
  return context.handOver.compare_exchange_strong(state, kHeld) || state == kHeld;
}

// Unconditional, unlike holdForCue: a file already kOpen is closed again.
void holdUntilFlush(FileContext& context) { context.handOver = kHeld; }

bool heldBack(const FileContext& context) { return context.handOver.load() == kHeld; }

bool handsOver(FileContext& context) {
  int32_t state = kUndecided;
  // A failed exchange loads the value found into state, so kOpen passes and kHeld doesn't.
  if (context.handOver.compare_exchange_strong(state, kOpen)) return true;
  return state != kHeld;
}

void endCueHold(FileContext& context) {
  int32_t state = kHeld;
  // Only kHeld opens; a flush while kUndecided leaves a later holdForCue able to hold.
  context.handOver.compare_exchange_strong(state, kOpen);
}

void awaitCuedPicture(FileContext& context) { context.cuedPicture = kAwaitingFlush; }

void cueFlushed(FileContext& context) {
  int32_t state = kAwaitingFlush;
  context.cuedPicture.compare_exchange_strong(state, kAwaitingPicture);
}

bool cuedPictureCame(FileContext& context) {
  int32_t state = kAwaitingPicture;
  // A picture arriving before the flush finds kAwaitingFlush and isn't counted.
  return context.cuedPicture.compare_exchange_strong(state, kNotAwaited);
}

void stopAwaitingCuedPicture(FileContext& context) { context.cuedPicture = kNotAwaited; }

}  // namespace tolvan

// A looping file whose pass is short is played from its kept pass once one
// whole pass came (KeptPass.h, LoopReplay.h), rather than sought and
// decoded again at every pass. Where the demuxer loops by segments, the
// passes it already sought play out first: it rests from its next
// segment's end on, and the replay begins once the hand-off played the
// last of them. Where it loops by flushes, the replay begins at the end of
// the pass. Any seek, a change of the chain's settings and a stop end the
// replay; a pause holds it.
#include <algorithm>

#include "core/Log.h"
#include "input/FileContext.h"
#include "input/InputPipeline.h"
#include "input/LoopReplay.h"

namespace tolvan {

void InputPipeline::keepShortPasses(int64_t stretchNs) {
  // An unknown stretch may be short: a still decoded as a file tells none.
  fileContext->kept.setWanted(source.file.loop && !source.file.image &&
                              (stretchNs < 0 || stretchNs <= KeptPass::kLongestNs));
}

void InputPipeline::onPassEnded(uint64_t played, bool whole) {
  if (!fileContext || stopped || replay_ || !source.file.loop || standing) return;
  lastPlayed_ = played;
  if (!replayPlanned_ && whole && segmentLooping && !startPaused) {
    // The demuxer stops seeking: the passes it sought already play out.
    replayPlanned_ = true;
    fileContext->passes.rest(true);
  }
  startReplayOnceRested();
}

void InputPipeline::onRested(uint64_t seeks, uint64_t sought) {
  if (!fileContext || stopped || seeks != fileContext->passes.seeks() || !replayPlanned_) return;
  restedAfter_ = sought;
  startReplayOnceRested();
}

void InputPipeline::startReplayOnceRested() {
  // The first pass came from the main loop's seek, each later one from the
  // demuxer's: the last of them has played once the hand-off counts one
  // more than the demuxer sought.
  if (replayPlanned_ && restedAfter_ && lastPlayed_ >= *restedAfter_ + 1) startReplay();
}

bool InputPipeline::startReplay() {
  std::optional<KeptPassData> pass = fileContext ? fileContext->kept.last() : std::nullopt;
  if (!pass || replay_) return false;
  GstClock* clock = gst_system_clock_obtain();
  const auto now = static_cast<int64_t>(gst_clock_get_time(clock));
  gst_object_unref(clock);
  // It follows on where the last pass handed over ends.
  const int64_t end = fileContext->kept.latestEndNs();
  const auto base = static_cast<int64_t>(gst_element_get_base_time(pipeline->pipeline));
  const int64_t origin = end >= 0 ? std::max(base + end, now) : now;
  const int64_t shortest = fileContext->passes.shortestPassNs(fileContext->hasVideo.load());
  log::debug(Subsystem::INPUT, "Input " + id + ": its loop of " +
                                   std::to_string((pass->endNs - pass->startNs) / 1'000'000) +
                                   " ms is played from memory");
  replay_ = std::make_unique<LoopReplay>(std::move(*pass), frameBridge, audioBridge, fileContext,
                                         pipeline->pipeline, origin, shortest);
  replayPlanned_ = true;
  fileContext->passes.rest(true);
  return true;
}

void InputPipeline::endReplay() {
  replay_.reset();
  leavingReplay_.reset();
  replayPlanned_ = false;
  restedAfter_.reset();
  lastPlayed_ = 0;
  if (fileContext) fileContext->passes.rest(false);
}

}  // namespace tolvan

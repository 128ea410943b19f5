// The replay of what a file's join kept (PassJoin.h, KeptPass.h): each
// source pad's task sends the kept stretch pass after pass, each pass
// stamped to follow the one before, once what is queued after the join
// plays out within kReplayLeadNs; at the loop's end it sends the stream's
// end, and the end of the other stream if that stood meanwhile.
#include <gst/gst.h>

#include "input/PassJoin.h"

GST_DEBUG_CATEGORY_EXTERN(tolvan_pass_join_debug);
#define GST_CAT_DEFAULT tolvan_pass_join_debug

namespace tolvan {

void PassJoin::replayTask(gpointer pad) {
  // The pad's task runs only while the pad is active, so its element and
  // its join are there.
  GstElement* element = GST_PAD_PARENT(GST_PAD(pad));
  PassJoin& join = of(element);
  join.replayStep(pad == join.slots_[kVideo].src ? kVideo : kAudio);
}

void PassJoin::replayStep(Stream stream) {
  Slot& slot = slots_[stream];
  const Stream other = stream == kVideo ? kAudio : kVideo;
  Actions actions(false);
  GstEvent* event = nullptr;
  GstBuffer* buffer = nullptr;
  bool pause = false;
  uint64_t starts = 0;
  {
    std::unique_lock<std::mutex> lock(lock_);
    starts = slot.taskStarts;
    // Each pass waits for the one before to play out but for a lead; a
    // flush or the pad's stop meanwhile pauses the task.
    if (slot.phase != Phase::kReplaying) {
      pause = true;
    } else if (slot.replayNext == 0 && !paceLoop(stream, lock, kReplayLeadNs)) {
      pause = slot.phase != Phase::kReplaying;
    } else {
      const std::vector<GstBuffer*>& kept = stream == kVideo ? kept_.pictures() : kept_.sound();
      if (kept.empty() || stretchNs_ <= 0) {
        // What was kept went with the stretch it belonged to.
        setPhase(stream, Phase::kPlayed);
        pause = true;
      } else if (slot.replayNext == 0) {
        const int64_t base = slot.replayBaseNs + static_cast<int64_t>(slot.replayPass) * stretchNs_;
        if (base > endBaseNs_) {
          // The loop was turned off: it ends after the pass under way, and
          // a stream that stood meanwhile with it.
          end(stream, actions);
          if (slots_[other].phase == Phase::kStanding) end(other, actions);
          pause = true;
        } else {
          GstSegment segment = stream == kVideo ? kept_.pictureSegment() : kept_.soundSegment();
          segment.base = static_cast<guint64>(base);
          segment.flags = static_cast<GstSegmentFlags>(segment.flags & ~GST_SEGMENT_FLAG_RESET);
          event = gst_event_new_segment(&segment);
          slot.sendingBaseNs = base;
        }
      } else {
        buffer = gst_buffer_ref(kept[slot.replayNext - 1]);
      }
      if (event || buffer) {
        if (++slot.replayNext > kept.size()) {
          slot.replayNext = 0;
          ++slot.replayPass;
        }
        pushing(stream, false);
      }
    }
  }
  if (event) {
    gst_pad_push_event(slot.src, event);
    pushed(stream, false, actions);
  } else if (buffer) {
    const GstFlowReturn flow = gst_pad_push(slot.src, buffer);
    if (flow != GST_FLOW_OK) {
      pause = true;
      std::lock_guard<std::mutex> lock(lock_);
      // Refused downstream, not flushed: nothing more of it goes, nor of
      // a stream that stood with it.
      if (flow != GST_FLOW_FLUSHING && slot.phase == Phase::kReplaying) {
        GST_DEBUG_OBJECT(slot.src, "replay refused: %s", gst_flow_get_name(flow));
        setPhase(stream, Phase::kEnded);
        slot.endSent = true;
        if (slots_[other].phase == Phase::kStanding) end(other, actions);
      }
    }
    pushed(stream, false, actions);
  }
  GST_LOG_OBJECT(slot.src, "step: event %p buffer %p pause %d", (void*)event, (void*)buffer, pause);
  run(actions);
  if (!pause) return;
  std::lock_guard<std::mutex> lock(lock_);
  // Unless it was started again meanwhile. From its own thread the pause
  // waits for nothing.
  if (slot.taskStarts == starts) gst_pad_pause_task(slot.src);
}

}  // namespace tolvan

// One branch of an input into a picture's compositor: adding it (plain or
// cutting), its pad probes, holding it on its last frame, and applying a
// cutting branch's crop.
//
// A cutting branch on the "cpu" backend, as a launch line:
//   gst-launch-1.0 videotestsrc is-live=true ! tee ! queue leaky=downstream
//     max-size-buffers=2 ! valve ! videocrop left=192 right=192 ! compositor
//     ! fakesink
#include "production/ProductionEngine.h"

#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/Log.h"
#include "gst/UnflippedFrames.h"
#include "production/PadStyle.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

// ---- the cut and the statistics --------------------------------------------------

void BranchCut::apply() {
  // Three cases: no frames yet is not ready, no expected size accepts frames of any known size,
  // and otherwise both dimensions have to match exactly.
  bool isReady = false;
  if (frameWidth < 1) {
    isReady = false;
  } else if (expectedWidth < 1 || expectedHeight < 1 || frameHeight < 1) {
    isReady = frameHeight > 0;
  } else {
    isReady = frameWidth == expectedWidth && frameHeight == expectedHeight;
  }
  // Stored before the early return below, so onCutExit sees the right flag even while no target is
  // set or the frame size is unknown.
  ready.store(isReady);
  if (!target || !names || frameWidth < 1 || frameHeight < 1) return;

  auto pixels = [](double fraction, int32_t dimension) {
    // Halving, rounding and doubling gives an even number of pixels, so a crop doesn't split the
    // chroma pairs of subsampled formats. A fraction of 0.1 on 1366 pixels is 136.6, halved 68.3,
    // rounded 68, so 136. Negative fractions become 0.
    return std::max(0, 2 * static_cast<int32_t>(std::round(fraction * dimension / 2.0)));
  };
  std::array<int32_t, 4> next{pixels(crop.left, frameWidth), pixels(crop.right, frameWidth),
                              pixels(crop.top, frameHeight), pixels(crop.bottom, frameHeight)};
  // At least 2 pixels have to remain each way. The max turns the initial -1 of `applied` into no
  // crop, so an unwritten crop fits frames of 2x2 and up.
  auto fits = [this](const std::array<int32_t, 4>& c) {
    return frameWidth - std::max(c[0], 0) - std::max(c[1], 0) >= 2 &&
           frameHeight - std::max(c[2], 0) - std::max(c[3], 0) >= 2;
  };
  if (!isReady || !fits(next)) {
    // The crop in place stays while it still fits these frames.
    if (fits(applied)) return;
    // The old crop is too large for these frames, so the fractions are used on them although the
    // expected size hasn't come. With 400 pixels cut left and right of 1920, 640-wide frames would
    // have nothing left; the same fractions give 134 a side and leave 372. Fractions that can't
    // fit either end in no crop.
    if (!fits(next)) next = {0, 0, 0, 0};
    log::warning(Subsystem::ENGINE,
                 "Cutting branch: its cut didn't fit " + std::to_string(frameWidth) + "x" +
                     std::to_string(frameHeight) + " frames (waiting for " +
                     std::to_string(expectedWidth) + "x" + std::to_string(expectedHeight) +
                     ") — cut for them instead");
  }
  // `applied` starts at -1 and the new values are at least 0, so the first write gets through even
  // when it is all zeros.
  if (next == applied) return;
  const Names& n = *names;
  g_object_set(target, n[0], next[0], n[1], next[1], n[2], next[2], n[3], next[3], nullptr);
  applied = next;
}

// Entries sit oldest first from index 0. When full, the oldest is shifted out: an entry whose exit
// went unrecorded, because onCutExit found the mutex taken, would otherwise hold its slot for
// good.
void BranchStats::enter(uint64_t pts, int64_t nowUs) {
  if (pendingCount >= kMaxPending) {
    std::move(pending.begin() + 1, pending.begin() + pendingCount, pending.begin());
    --pendingCount;
  }
  pending[pendingCount++] = {pts, nowUs};
}

// Pairs the frame with its entry by presentation time, which has to pass through the chain
// unchanged. A frame without an entry is ignored, as when onCutEntry couldn't get the mutex.
void BranchStats::leave(uint64_t pts, int64_t nowUs) {
  for (size_t i = 0; i < pendingCount; ++i) {
    if (pending[i].first != pts) continue;
    const double ms = static_cast<double>(nowUs - pending[i].second) / 1000.0;
    if (timesCount >= kMaxTimes) {
      // Drops the oldest time by moving the start. Full with start 0 and count 120, start becomes
      // 1 and count 119, so the new time goes to (1 + 119) % 120 = 0, the slot just given up.
      timesStart = (timesStart + 1) % kMaxTimes;
      --timesCount;
    }
    timesMs[(timesStart + timesCount) % kMaxTimes] = ms;
    ++timesCount;
    // Closes the gap and keeps the order of entry, which enter() relies on to drop the oldest.
    std::move(pending.begin() + i + 1, pending.begin() + pendingCount, pending.begin() + i);
    --pendingCount;
    return;
  }
}

// ---- probes ----------------------------------------------------------------------

namespace {

// What one probe of a branch holds; freed when the probe goes.
struct ProbeData {
  // The shared pointers keep the records alive for as long as the probe exists, even after the
  // branch itself is gone. `cut` is null on plain branches and `seen` on cutting ones.
  std::shared_ptr<BranchCut> cut;
  std::shared_ptr<BranchStats> stats;
  std::shared_ptr<BranchSeen> seen;
  EngineRef ref{nullptr, {}};
  // Slept by onCutEntry for each frame; below 1 there is no delay.
  int32_t delayMs = 0;
};

void deleteProbeData(gpointer data) { delete static_cast<ProbeData*>(data); }

// The width and height of a CAPS event's first structure.
bool capsEventSize(GstPadProbeInfo* info, int32_t& width, int32_t& height) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The probes are installed for all downstream events, so segments, tags and the like come
  // through here too and are turned away.
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return false;
  GstCaps* caps = nullptr;
  // The parsed caps still belong to the event, so they are not unreferenced here.
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return false;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  return gst_structure_get_int(structure, "width", &width) &&
         gst_structure_get_int(structure, "height", &height);
}

// Whether the CAPS event's format carries no alpha.
bool capsEventOpaque(GstPadProbeInfo* info) {
  // Call this after capsEventSize returned true for the same event: that has checked that it is a
  // CAPS event whose caps have a structure, which isn't checked again here.
  GstCaps* caps = nullptr;
  gst_event_parse_caps(GST_PAD_PROBE_INFO_EVENT(info), &caps);
  const char* name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "format");
  const GstVideoFormat format = name ? gst_video_format_from_string(name) : GST_VIDEO_FORMAT_UNKNOWN;
  // A missing or unknown format counts as not opaque.
  return format != GST_VIDEO_FORMAT_UNKNOWN &&
         !GST_VIDEO_FORMAT_INFO_HAS_ALPHA(gst_video_format_get_info(format));
}

GstPadProbeReturn onPlainCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<ProbeData*>(data);
  int32_t width = 0, height = 0;
  if (!capsEventSize(info, width, height)) return GST_PAD_PROBE_OK;
  const bool opaque = capsEventOpaque(info);
  // Joined with | rather than ||, so that all three exchanges run. With || a changed width would
  // leave the old height and opacity stored, and the next identical caps would look like another
  // change.
  const bool changed = (probe->seen->width.exchange(width) != width) |
                       (probe->seen->height.exchange(height) != height) |
                       (probe->seen->opaque.exchange(opaque) != opaque);
  if (changed) postRedraw(probe->ref);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onCutCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<ProbeData*>(data);
  int32_t width = 0, height = 0;
  if (!capsEventSize(info, width, height)) return GST_PAD_PROBE_OK;
  // A caps change, not a buffer: the main loop holds this lock only to
  // read or set a few numbers.
  std::lock_guard<std::mutex> lock(probe->cut->mutex);
  // Caps travel ahead of the buffers they describe, so the crop is worked out before the first
  // frame of the new size reaches the crop stage.
  probe->cut->frameWidth = width;
  probe->cut->frameHeight = height;
  probe->cut->apply();
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onCutEntry(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<ProbeData*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  // A measurement missed while the report reads the stats costs nothing.
  if (std::unique_lock<std::mutex> lock(probe->stats->mutex, std::try_to_lock); lock) {
    // The entry time is taken before the delay below, so the delay counts as processing time. The
    // lock ends with this block and isn't held during the sleep.
    probe->stats->enter(GST_BUFFER_PTS(buffer), g_get_monotonic_time());
  }
  if (probe->delayMs >= 1) std::this_thread::sleep_for(std::chrono::milliseconds(probe->delayMs));
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn onCutExit(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<ProbeData*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  probe->stats->frames.fetch_add(1, std::memory_order_relaxed);
  if (std::unique_lock<std::mutex> lock(probe->stats->mutex, std::try_to_lock); lock) {
    probe->stats->leave(GST_BUFFER_PTS(buffer), g_get_monotonic_time());
  }
  // `ready` is tested first, so frames that leave before the cut is ready don't use up the
  // request. After that the exchange lets one frame post the redraw and keeps later ones quiet
  // until the flag is cleared.
  if (probe->cut->ready.load() && !probe->cut->redrawRequested.exchange(true)) {
    postRedraw(probe->ref);
  }
  return GST_PAD_PROBE_OK;
}

void addProbe(GstElement* element, GstPadProbeType type, GstPadProbeCallback callback,
              const ProbeData& data) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (!pad) return;
  // Each probe gets a copy of its own, which GStreamer frees through deleteProbeData when the
  // probe goes. Without a source pad nothing is allocated.
  gst_pad_add_probe(pad, type, callback, new ProbeData(data), deleteProbeData);
  gst_object_unref(pad);
}

void onOverrun(GstElement*, gpointer data) {
  (*static_cast<std::shared_ptr<BranchStats>*>(data))->overruns.fetch_add(1);
}

// Runs when the signal connection goes, and frees the heap-allocated shared pointer that was
// handed to it.
void deleteStatsRef(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<BranchStats>*>(data);
}

// The size of the pad's current caps; 0 x 0 without caps.
std::pair<int32_t, int32_t> currentSize(GstPad* pad) {
  int32_t width = 0, height = 0;
  // Unlike caps parsed from an event, these come with a reference that has to be given back.
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    if (gst_caps_get_size(caps) > 0) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(structure, "width", &width);
      gst_structure_get_int(structure, "height", &height);
    }
    gst_caps_unref(caps);
  }
  return {width, height};
}

// The size a held branch still lets through; 0 x 0 lets nothing through.
struct HoldSize {
  int32_t width;
  int32_t height;
};

GstPadProbeReturn onHold(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  const auto* keep = static_cast<HoldSize*>(data);
  // A width of 0 is the mark for holding at once, whatever the frames' size.
  if (keep->width < 1) return GST_PAD_PROBE_DROP;
  // The caps are read again for each buffer, because a size change updates the pad before the
  // first new frame. Holding with 1280x720 kept, those frames still pass and the first 1920x1080
  // one is dropped.
  const auto [width, height] = currentSize(pad);
  return width == keep->width && height == keep->height ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void deleteHoldSize(gpointer data) { delete static_cast<HoldSize*>(data); }

}  // namespace

void production_detail::addBranchProbes(const ProductionBranch& branch, GstElement* last,
                                        const EngineRef& ref, int32_t testDelayMs) {
  // A template: addProbe copies it for each probe, so the records are shared but not the
  // ProbeData.
  ProbeData data{branch.cut, branch.stats, branch.seen, ref, testDelayMs};
  g_signal_connect_data(branch.queue, "overrun", G_CALLBACK(onOverrun),
                        new std::shared_ptr<BranchStats>(branch.stats), deleteStatsRef,
                        static_cast<GConnectFlags>(0));
  // Plain branches are watched for caps alone; their `frames` counter and processing times stay
  // empty.
  if (!branch.cutting) {
    addProbe(branch.queue, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onPlainCaps, data);
    return;
  }
  addProbe(branch.valve, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onCutCaps, data);
  addProbe(branch.valve, GST_PAD_PROBE_TYPE_BUFFER, onCutEntry, data);
  // Sits on the last element of the chain, so the measured time covers every stage after the
  // valve, including upload and flip where present.
  addProbe(last, GST_PAD_PROBE_TYPE_BUFFER, onCutExit, data);
}

// ---- adding and holding ------------------------------------------------------------

bool ProductionEngine::addBranch(Input& input, OutputIndex o, bool sync, PipelineError& error,
                                 bool cutting) {
  if (!production_) {
    error = PipelineError{"STATE_CHANGE_FAILED", "Production is not running", "", "", "", true};
    return false;
  }
  Output& output = outputs_[o];
  ManagedPipeline& p = *production_;
  Branch branch;
  // Numbered by the branches this input already has on the output, starting at 0. The stage names
  // are built on it, such as "-queue-0-valve".
  const std::string queueName = branchPrefix(static_cast<uint32_t>(input.number)) + output.name +
                                "-queue-" + std::to_string(input.branches[o].size());
  branch.queue = p.add("queue", queueName.c_str(), error);
  if (!branch.queue) return false;
  configureLeakyQueue(branch.queue);
  branch.stats = std::make_shared<BranchStats>();

  // Undoes a branch that isn't in input.branches yet: takes the queue and the stages made so far
  // out of the pipeline.
  auto removeMade = [&] {
    std::vector<GstElement*> made{branch.queue};
    made.insert(made.end(), branch.chain.begin(), branch.chain.end());
    removeElements(p.pipeline, made);
  };
  const CompositionBackend* backend =
      buildingBackend_ ? buildingBackend_ : (chosenBackend_ ? &*chosenBackend_ : nullptr);
  // Adds an element after the others of the chain; the cut's own stages
  // also name the cutting path.
  auto addStage = [&](const char* factory, const char* suffix, bool onPath) -> GstElement* {
    // A null factory can only come from a backend's own fields, which are read after checking that
    // there is a backend, so `backend` is not null here.
    if (!factory) {
      error = PipelineError{"ELEMENT_MISSING",
                            "The " + backend->id + " backend has no " + suffix + " element",
                            queueName + "-" + suffix, "", "", false};
      return nullptr;
    }
    GstElement* element = p.add(factory, (queueName + "-" + suffix).c_str(), error);
    if (!element) return nullptr;
    branch.chain.push_back(element);
    if (onPath) branch.cutPath.emplace_back(factory);
    return element;
  };
  bool padCrop = false;
  GstElement* videocrop = nullptr;

  if (!cutting) {
    branch.seen = std::make_shared<BranchSeen>();
  } else {
    branch.cutting = true;
    const bool gpuMemory = backend && backend->memory;
    // Three ways to cut: on the compositor pad for "gl" in "gpu" mode; by download, videocrop and
    // upload for other cases with GPU memory; and by videocrop alone when the frames are in system
    // memory already.
    padCrop = cutMode_ == "gpu" && gpuMemory && backend->id == "gl";
    const bool copy = gpuMemory && !padCrop;

    // `made` chains the stages: after the first failure the rest are skipped, and `error` keeps
    // that failure's message.
    bool made = (branch.valve = addStage("valve", "valve", true)) != nullptr;
    if (made && copy) {
      made = addStage(backend->download, "download", true) && addStage("capsfilter", "raw", true);
      if (made) {
        // Raw video caps without a memory feature stand for system memory, which fixes what the
        // download stage has to deliver to videocrop.
        GstCaps* raw = gst_caps_new_empty_simple("video/x-raw");
        g_object_set(branch.chain.back(), "caps", raw, nullptr);
        gst_caps_unref(raw);
        branch.cutPath.back() = "capsfilter(video/x-raw)";
      }
    }
    if (made && !padCrop) made = (videocrop = addStage("videocrop", "crop", true)) != nullptr;
    if (made && copy) made = addStage(backend->upload, "upload", true) != nullptr;
    if (!made) {
      removeMade();
      return false;
    }
    if (padCrop) branch.cutPath.push_back(std::string(backend->compositor) + " pad crop");

    std::string path;
    for (const std::string& entry : branch.cutPath) path += (path.empty() ? "" : " → ") + entry;
    log::info(Subsystem::ENGINE, "Input " + input.id + ": a box on " + output.name +
                                     " needs a crop of its own — cutting branch (" + cutMode_ +
                                     "): " + path);
    // `open` mirrors the valve's "drop" property, so the two are changed together, here and in
    // holdBranch.
    g_object_set(branch.valve, "drop", TRUE, nullptr);
    branch.open = false;
  }

  // The mirroring, for compositors whose pads can't: after the cut, whose
  // sides are the source's. Always there, so a changed flip keeps the branch;
  // unflipped it passes frames through untouched.
  if (backend && !pad_style::mixerPadsHave(output.compositor, "video-direction")) {
    if (backend->flipper) {
      if (!(branch.flip = addStage(backend->flipper, "flip", false))) {
        removeMade();
        return false;
      }
      passUnflippedFrames(branch.flip);
    } else if (backend->memory) {
      branch.mirror = std::make_shared<FrameMirror>();
    }
  }

  GstElement* last = branch.queue;
  for (GstElement* element : branch.chain) {
    if (!p.link(last, element, error)) {
      removeMade();
      return false;
    }
    last = element;
  }
  if (branch.mirror) {
    GstPad* leaving = gst_element_get_static_pad(last, "src");
    FrameMirror::attach(leaving, branch.mirror);
    if (leaving) gst_object_unref(leaving);
  }
  if (cutting) {
    branch.cut = std::make_shared<BranchCut>();
    branch.cut->names = padCrop ? &BranchCut::kPadNames : &BranchCut::kVideocropNames;
    // No lock is needed yet, since the probes that share the cut are added below. The names are
    // set first because apply() needs both.
    if (videocrop) branch.cut->setTarget(videocrop);
  }
  addBranchProbes(branch, last, EngineRef{this, alive_}, testCutDelayMs_);

  GstPad* pad =
      output.compositor ? gst_element_request_pad_simple(output.compositor, "sink_%u") : nullptr;
  if (!pad) {
    error = PipelineError{"LINK_FAILED", output.name + " compositor gave no sink pad",
                          output.name + "-compositor", "", "", false};
    removeMade();
    return false;
  }
  // Invisible until a later redraw gives the pad its place and alpha, so a new branch doesn't
  // flash up at a default position.
  g_object_set(pad, "alpha", 0.0, nullptr);
  branch.alpha = 0.0;
  branch.pad = pad;  // the request gave us a reference
  branch.placement = std::make_shared<PadPlacement>();
  branch.placement->onFitting = [ref = EngineRef{this, alive_}] { postRedraw(ref); };
  PadPlacement::attach(pad, branch.placement, !output.placesByFrame);
  if (padCrop) {
    // The probes are in place by now, so this target is set under the mutex, unlike the videocrop
    // above.
    std::lock_guard<std::mutex> lock(branch.cut->mutex);
    branch.cut->setTarget(pad);
  }
  // The list gets a copy with its own pad reference, and the local one is released on return.
  // Plain fields changed on `branch` after this line wouldn't reach the list. Failures from here
  // on return without removeMade and leave the branch recorded.
  input.branches[o].push_back(branch);
  if (!p.linkToPad(last, pad, error)) return false;

  if (sync) {
    // Started from the compositor end back to the queue, so each element is running before the one
    // ahead of it can push a frame into it.
    std::vector<GstElement*> order(branch.chain.rbegin(), branch.chain.rend());
    order.push_back(branch.queue);
    for (GstElement* element : order) {
      if (!gst_element_sync_state_with_parent(element)) {
        error = PipelineError{"STATE_CHANGE_FAILED",
                              "Could not add a branch of input " + input.id + " to " + output.name,
                              GST_OBJECT_NAME(element), "", "", true};
        return false;
      }
    }
  }
  // The tee is linked last: frames start to flow once the whole chain is linked and, with `sync`,
  // started.
  return p.link(input.tee, branch.queue, error);
}

void ProductionEngine::holdBranch(Branch& branch, bool hold, int width, int height) {
  // Repeating the same state does nothing, so a second hold neither adds another probe nor picks
  // up a new size.
  if (hold == branch.holding) return;
  branch.holding = hold;
  GstPad* pad = branch.queue ? gst_element_get_static_pad(branch.queue, "src") : nullptr;
  if (!pad) return;
  auto close = [&branch] {
    g_object_set(branch.valve, "drop", TRUE, nullptr);
    branch.open = false;
  };

  if (hold) {
    const auto [currentWidth, currentHeight] = currentSize(pad);
    // `width` and `height` are the size the frames are about to change to. When it is known and
    // differs from the current one, current frames go on passing until the change arrives;
    // otherwise the hold takes effect at once.
    const bool wait = width >= 1 && height >= 1 && currentWidth >= 1 && currentHeight >= 1 &&
                      (width != currentWidth || height != currentHeight);
    if (!branch.cutting || (branch.open && wait)) {
      // A cutting branch that waits is closed once the wait ends.
      if (branch.cutting) branch.closeOnRelease = true;
      auto* keep = wait ? new HoldSize{currentWidth, currentHeight} : new HoldSize{0, 0};
      branch.holdProbe =
          gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onHold, keep, deleteHoldSize);
    } else if (branch.open) {
      close();  // nothing to wait for: closed instead of held
    }
  } else {
    // A cutting branch that was closed instead of held has no probe, so the id is 0. Removing a
    // probe also frees its HoldSize.
    if (branch.holdProbe) gst_pad_remove_probe(pad, branch.holdProbe);
    branch.holdProbe = 0;
    // Releasing doesn't reopen a cutting branch: one that waited is closed now, and one closed by
    // the hold stays closed until its valve is opened elsewhere.
    if (branch.closeOnRelease && branch.open) close();
    branch.closeOnRelease = false;
  }
  gst_object_unref(pad);
}

}  // namespace tolvan

// The production pipeline: building it on a composition backend, its outputs
// and taps, retiring it, retrying it and reading its errors.
#include "production/ProductionEngine.h"

#include <gst/video/videooverlay.h>

#include <algorithm>
#include <charconv>

#include "core/Log.h"
#include "core/MainLoop.h"
#include "gst/GStreamerRuntime.h"
#include "gst/SimulatedHardware.h"
#include "surface/VideoSurfaceManager.h"
#include "production/PadPlacement.h"
#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

// Keeps a production pipeline running that composes Preview, Program and, when switched on,
// Portrait. A build walks the composition backends in order, assembles outputs and input branches
// on each and keeps the first that starts. An error from an input's own element becomes that
// input's failure; a failure of the whole retires the pipeline, stops it asynchronously and arms a
// retry timer that builds again. Callbacks post to the main loop and check there that the engine
// is still alive before they touch it. The first Program frame proves a build and resets the retry
// count.
std::vector<const CompositionBackend*> ProductionEngine::backendOrder() const {
  return compositionBackendOrder(softwareOnly_);
}

// Returns without building when a pipeline exists, or when there is neither an input nor a
// keep-alive hold. If no backend starts, every input shows the collected reasons and a retry is
// scheduled.
void ProductionEngine::buildProduction() {
  // Cleared before the early returns, so a request that was waiting for retired pipelines is used
  // up by this call whatever its outcome.
  rebuildPending_ = false;
  if (production_) return;
  if (inputs_.empty() && !keepAliveHeld_) return;
  // The order of the backends depends on it.
  if (!renderingKnown_) {
    awaitRendering();
    return;
  }

  failedBackends_.clear();
  const bool nativeProgram = surfaces_.renderHandle("program").has_value();
  const std::vector<const CompositionBackend*> order = backendOrder();
  // A backend that failed after starting is passed over while another one is
  // left to try; once none is, every row gets its chance again.
  const bool skipLateFailures =
      std::any_of(order.begin(), order.end(), [this](const CompositionBackend* row) {
        return !lateFailedBackends_.count(row->id);
      });
  // With backends A and B, a late failure of A makes this build try only B. Once both are
  // recorded, the record is emptied and both are tried again.
  if (!skipLateFailures) lateFailedBackends_.clear();

  for (const CompositionBackend* row : order) {
    if (auto late = lateFailedBackends_.find(row->id); late != lateFailedBackends_.end()) {
      failedBackends_.push_back({row->id, late->second});
      continue;
    }
    // The surface sink is required only when Program has a native surface; otherwise a fakesink
    // takes its place. Every backend needs appsrc.
    if (!compositionBackendAvailable(runtime_, *row, false) ||
        (nativeProgram && !runtime_.hasElement(row->surfaceSink)) || !runtime_.hasElement("appsrc")) {
      failedBackends_.push_back({row->id, "not installed"});
      continue;
    }
    if (simulated_hardware::compositionDown()) {
      const std::string message = "simulated composition outage";
      log::warning(Subsystem::ENGINE, "Production could not start on " + row->id + ": " + message);
      failedBackends_.push_back({row->id, message});
      continue;
    }

    production_ = std::make_unique<ManagedPipeline>("production", "production",
                                                    ManagedPipeline::Callbacks{});
    production_->setState(PipelineState::INITIALIZING, "");
    buildingBackend_ = row;
    PipelineError error;
    error.recoverable = true;

    bool ok = buildOutputs(*row, error);
    for (auto& input : inputs_) {
      if (!ok) break;
      // Only inputs whose pipeline was made for this backend can be attached before the start. The
      // rest are dealt with once the backend has proved to start.
      if (input->pipeline && input->pipeline->backend.id == row->id) {
        ok = attachBranch(*input, false, error);
      }
    }
    if (ok) ok = production_->start(error);
    buildingBackend_ = nullptr;

    if (ok) {
      chosenBackend_ = *row;
      // Raised before the callbacks below capture it. A failure or first-frame task posted for an
      // earlier pipeline then carries an older number and is ignored.
      ++productionGeneration_;
      programFlowing_ = false;
      // The attempt count returns to 0 only once Program delivers frames: a
      // backend can accept PLAYING and fail moments later.

      ManagedPipeline::Callbacks callbacks = callbacksFactory_ ? callbacksFactory_("production")
                                                               : ManagedPipeline::Callbacks{};
      // Wraps the factory's own handler, which still runs first and at once; only the engine's
      // reaction is deferred.
      callbacks.onError = [this, alive = std::weak_ptr<bool>(alive_),
                           onError = std::move(callbacks.onError),
                           generation = productionGeneration_](const PipelineError& failure) {
        if (onError) onError(failure);
        // Deferred: the pipeline is never retired from inside its own bus
        // handling.
        postToMainLoop([this, alive, generation, message = failure.message] {
          auto flag = alive.lock();
          if (!flag || !*flag || generation != productionGeneration_) return;
          onProductionFailed(message);
        });
      };
      production_->callbacks = std::move(callbacks);
      production_->setErrorInterceptor(
          [this](const PipelineError& failure) { return interceptProductionError(failure); });
      slowSeconds_ = 0;
      steadySeconds_ = 0;
      // No measurement spans two pipelines; learned rates stay.
      for (auto& input : inputs_) input->measurement.measured = false;
      production_->setStatsExtender(
          [this](Json& stats, double seconds) { watchProgramRate(stats, seconds); });
      log::info(Subsystem::ENGINE, "Production running on the " + row->id + " backend at " +
                                       std::to_string(format_.width) + "x" +
                                       std::to_string(format_.height) + "@" +
                                       std::to_string(format_.fps));
      watchFirstProgramFrame();
      for (auto& input : inputs_) {
        // An input pipeline built for another backend is retired. An input without a pipeline is
        // started, unless it is still retiring, waiting for its retry timer or scanning, since
        // those paths are already under way.
        if (input->pipeline && input->pipeline->backend.id != row->id) {
          retireInputPipeline(*input, "composition backend changed", false);
        } else if (!input->pipeline && !input->retiring && input->retryTimer == 0 &&
                   !input->scanning) {
          startInput(*input);
        }
      }
      applyAlphas();
      return;
    }

    log::warning(Subsystem::ENGINE,
                 "Production could not start on " + row->id + ": " + error.message);
    failedBackends_.push_back({row->id, error.message});
    // Branches and outputs point at elements and pads of the failed pipeline, so they are let go
    // before it is destroyed and the next backend starts from empty ones.
    for (auto& input : inputs_) detachBranch(*input);
    for (Output& output : outputs_) clearOutput(output);
    production_.reset();
  }

  const std::string message = productionFailureMessage(failedBackends_);
  for (auto& input : inputs_) setInputState(*input, "error", message);
  // Every backend has now been refused or has failed, so the late failures are forgotten and the
  // scheduled retry tries them all again.
  lateFailedBackends_.clear();
  scheduleProductionRetry();
}

// Joins the attempts as "a: x; b: y" between the shared prefix and a closing bracket.
// onProgramFlowing recognises the text by that prefix, so both must keep using the same constant.
std::string ProductionEngine::productionFailureMessage(const std::vector<Attempt>& attempts) {
  std::string summary;
  for (const Attempt& attempt : attempts) {
    if (!summary.empty()) summary += "; ";
    summary += attempt.backend + ": " + attempt.error;
  }
  return kProductionFailurePrefix + summary + ")";
}

// Puts a one-shot probe behind Program's caps filter. The probe runs on a streaming thread, so it
// only posts to the main loop and removes itself with the first buffer. deleteEngineRef frees the
// heap-allocated reference when the probe goes away.
void ProductionEngine::watchFirstProgramFrame() {
  GstElement* caps = outputs_[kProgram].capsFilter;
  GstPad* pad = caps ? gst_element_get_static_pad(caps, "src") : nullptr;
  if (!pad) return;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        const EngineRef ref = *static_cast<EngineRef*>(data);
        postToMainLoop([ref] {
          if (!ref.live() || ref.generation != ref.engine->productionGeneration_) return;
          ref.engine->onProgramFlowing();
        });
        return GST_PAD_PROBE_REMOVE;
      },
      new EngineRef{this, alive_, productionGeneration_}, deleteEngineRef);
  gst_object_unref(pad);
}

// Acts once per pipeline: later calls return at programFlowing_, which a new build or a retirement
// sets back to false.
void ProductionEngine::onProgramFlowing() {
  if (!production_ || programFlowing_) return;
  programFlowing_ = true;
  productionAttempts_ = 0;
  const int64_t now = clock_.steadyNs();
  for (auto& input : inputs_) {
    // The last picture an attached input kept is shown again until its next
    // one: a paused file sends none.
    if (input->appsrc && input->frameBridge) input->frameBridge->repeatLast();
    // An input that only showed production's failure, its own pipeline
    // attached again, is what that pipeline makes it; the watchdog's rules
    // (no picture yet, no signal, quiet) apply from here.
    if (input->state != "error" || input->error.rfind(kProductionFailurePrefix, 0) != 0) continue;
    // Without its own pipeline or an appsrc in production the input isn't really attached, so it
    // keeps its error.
    if (!input->pipeline || !input->appsrc) continue;
    // An arrival time of 1 or more shows that the bridge has had a frame, so the input goes
    // straight to live. Otherwise it goes back to starting, with its opening time reset so that
    // the earlier outage doesn't count as waiting.
    if (input->frameBridge && input->frameBridge->lastArrivalNs.load() >= 1) {
      input->liveSinceNs = now;
      setInputState(*input, "live", "");
    } else {
      input->openedAtNs = now;
      setInputState(*input, "starting", "");
    }
  }
}

// Preview and Program share one black background source through a tee. Portrait has a source of
// its own because its size differs. On false, the caller discards the whole half-built pipeline,
// so nothing is undone here.
bool ProductionEngine::buildOutputs(const CompositionBackend& backend, PipelineError& error) {
  auto backgroundChain = [&](const std::string& prefix, int32_t width,
                             int32_t height) -> GstElement* {
    GstElement* src = production_->add("videotestsrc", (prefix + "background-src").c_str(), error);
    if (!src) return nullptr;
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "black");
    // A live source produces frames at the pace of the clock instead of as fast as the mixer takes
    // them.
    g_object_set(src, "is-live", TRUE, nullptr);
    GstElement* capsFilter =
        production_->add("capsfilter", (prefix + "background-caps").c_str(), error);
    if (!capsFilter) return nullptr;
    // With an upload element the black frame is made as NV12 and converted to the backend's memory
    // afterwards; without one it is made directly in the backend's format.
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, backend.upload ? "NV12" : backend.format, "width",
        G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
        format_.fps, 1, nullptr);
    g_object_set(capsFilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* last = capsFilter;
    if (!production_->link(src, capsFilter, error)) return nullptr;
    if (backend.upload) {
      GstElement* upload =
          production_->add(backend.upload, (prefix + "background-upload").c_str(), error);
      if (!upload || !production_->link(capsFilter, upload, error)) return nullptr;
      last = upload;
    }
    GstElement* tee = production_->add("tee", (prefix + "background-tee").c_str(), error);
    if (!tee || !production_->link(last, tee, error)) return nullptr;
    return tee;
  };

  GstElement* tee = backgroundChain("", format_.width, format_.height);
  if (!tee) return false;
  if (!buildOutput(outputs_[kPreview], tee, backend, error)) return false;
  if (!buildOutput(outputs_[kProgram], tee, backend, error)) return false;
  if (portraitOn_) {
    GstElement* portraitTee = backgroundChain("portrait-", portraitWidth_, portraitHeight_);
    if (!portraitTee) return false;
    if (!buildOutput(outputs_[kPortrait], portraitTee, backend, error)) return false;
  }
  return true;
}

// Builds one output: the compositor feeds a caps filter and then a tee, which splits into a leaky
// queue for the sink and another for the media tap. The background is linked last, to a pad
// requested from the compositor. Fields of the output are filled in along the way, so after a
// failure the caller has to clear them.
bool ProductionEngine::buildOutput(Output& output, GstElement* backgroundTee,
                                   const CompositionBackend& backend, PipelineError& error) {
  const std::string& n = output.name;
  const std::string p = n + "-";
  const bool portrait = &output == &outputs_[kPortrait] && portraitOn_;
  const int32_t width = portrait ? portraitWidth_ : format_.width;
  const int32_t height = portrait ? portraitHeight_ : format_.height;
  // Only Preview can run at a rate of its own; Program and Portrait use the format's full rate.
  const auto [rateNum, rateDen] =
      &output == &outputs_[kPreview] ? previewRate() : std::pair<int32_t, int32_t>{format_.fps, 1};

  GstElement* compositor = production_->add(backend.compositor, (p + "compositor").c_str(), error);
  if (!compositor) return false;
  output.compositor = compositor;
  output.placesByFrame = PadPlacement::watch(compositor);
  // Compositors differ in their properties, so this one is asked at run time whether it has a
  // background setting. The answer also decides the alpha of the background pad below.
  const bool paintsBlack =
      g_object_class_find_property(G_OBJECT_GET_CLASS(compositor), "background") != nullptr;
  if (paintsBlack) gst_util_set_object_arg(G_OBJECT(compositor), "background", "black");

  GstElement* capsFilter = production_->add("capsfilter", (p + "caps").c_str(), error);
  if (!capsFilter) return false;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, backend.format,
                                      "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, rateNum, rateDen, nullptr);
  // Backends that compose in special memory need it named as a caps feature; plain caps would mean
  // system memory and the link could not negotiate.
  if (backend.memory) gst_caps_set_features(caps, 0, gst_caps_features_new(backend.memory, nullptr));
  g_object_set(capsFilter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (&output == &outputs_[kPreview]) {
    // Preview's rate changes while it runs: a picture already on its way
    // with the old rate must still pass (and the elements between the mixer
    // and here may renegotiate against the old rate) until the mixer has
    // renegotiated. An immediate change would refuse it as not negotiated
    // and stop every source of the pipeline.
    gst_util_set_object_arg(G_OBJECT(capsFilter), "caps-change-mode", "delayed");
  }
  output.capsFilter = capsFilter;

  GstElement* queue = production_->add("queue", (p + "queue").c_str(), error);
  if (!queue) return false;
  configureLeakyQueue(queue);

  simulated_hardware::addComposeCost(compositor);
  simulated_hardware::addCompositionOutage(compositor);

  const std::optional<uint64_t> handle = surfaces_.renderHandle(n);
  // Without a surface a fakesink still consumes the frames, so the output keeps composing and its
  // tap keeps receiving.
  const char* sinkFactory = handle ? backend.surfaceSink : "fakesink";
  GstElement* sink = production_->add(sinkFactory, (p + "sink").c_str(), error);
  if (!sink) return false;
  // Sinks differ by backend, and setting a property that a GObject lacks only logs a warning, so
  // each one is looked up first.
  auto hasProperty = [sink](const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(sink), name) != nullptr;
  };
  if (handle) {
    if (GST_IS_VIDEO_OVERLAY(sink)) {
      gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), static_cast<guintptr>(*handle));
    }
    if (hasProperty("direct-swapchain")) g_object_set(sink, "direct-swapchain", TRUE, nullptr);
    if (hasProperty("force-aspect-ratio")) g_object_set(sink, "force-aspect-ratio", TRUE, nullptr);
  }
  // Sync makes the sink show each frame at its clock time, also on a fakesink, which would
  // otherwise take frames as fast as they come.
  if (hasProperty("sync")) g_object_set(sink, "sync", TRUE, nullptr);
  if (hasProperty("qos")) g_object_set(sink, "qos", TRUE, nullptr);
  output.sinkName = sinkFactory;
  output.nativeSurface = handle.has_value();

  if (!production_->link(compositor, capsFilter, error)) return false;
  GstElement* tee = production_->add("tee", (p + "tee").c_str(), error);
  if (!tee) return false;
  std::shared_ptr<MediaTap> tap = &output == &outputs_[kPreview]   ? previewTap_
                                  : &output == &outputs_[kProgram] ? programTap_
                                                                   : portraitTap_;
  // The tap gets its own queue behind the tee, so a slow reader of the tap doesn't hold up the
  // branch that leads to the screen.
  GstElement* tapQueue = addTapBranch(*production_, p, tap, kTapQueueBuffers, error);
  if (!tapQueue) return false;
  if (!production_->link(capsFilter, tee, error) || !production_->link(tee, queue, error) ||
      !production_->link(tee, tapQueue, error)) {
    return false;
  }
  // Frames in system memory may be in a format the surface sink doesn't take, so they are
  // converted first. Frames in the backend's own memory go to the sink directly, as do those for a
  // fakesink.
  if (handle && !backend.memory) {
    GstElement* convert = production_->add("videoconvert", (p + "sink-convert").c_str(), error);
    if (!convert || !production_->link(queue, convert, error) ||
        !production_->link(convert, sink, error)) {
      return false;
    }
  } else if (!production_->link(queue, sink, error)) {
    return false;
  }
  production_->measureAt(sink, n, true, false);

  GstElement* backgroundQueue =
      production_->add("queue", (p + "background-queue").c_str(), error);
  if (!backgroundQueue) return false;
  configureLeakyQueue(backgroundQueue);
  if (!production_->link(backgroundTee, backgroundQueue, error)) return false;

  GstPad* pad = gst_element_request_pad_simple(compositor, "sink_%u");
  if (!pad) {
    error = PipelineError{"LINK_FAILED", std::string(backend.compositor) + " gave no sink pad",
                          p + "compositor", "", "", false};
    return false;
  }
  // The output now owns the reference that the pad request returned. retireProduction later moves
  // it into the retiring record.
  output.backgroundPad = pad;
  // A mixer that paints black where no box is never draws the background's
  // frames, which only keep it composing at its rate: drawn, the black
  // frame was blended under every picture that doesn't cover the whole of
  // it (a 4:3 photo, a grid with a gap), a full picture's worth per frame.
  g_object_set(pad, "xpos", 0, "ypos", 0, "width", width, "height", height, "zorder", 0u,
               "alpha", paintsBlack ? 0.0 : 1.0, nullptr);
  return production_->linkToPad(backgroundQueue, pad, error);
}

// Holds at most two frames. Zero switches off the byte and time limits, so only the frame count
// matters. Leaking downstream drops the oldest frame when full, so a slow consumer loses pictures
// instead of blocking the elements before it or building up delay.
void ProductionEngine::configureLeakyQueue(GstElement* queue) {
  g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time",
               static_cast<guint64>(0), nullptr);
  gst_util_set_object_arg(G_OBJECT(queue), "leaky", "downstream");
}

// Takes the pipeline out of service without waiting for it to stop. The engine's pointers into it
// are cleared here at once, while the pipeline and references to its pads move into a record that
// lives until the stop is done. Input pipelines aren't stopped here, so they can be attached to
// the next production.
void ProductionEngine::retireProduction(const std::string& reason) {
  slowdownLog_->close(reason);
  if (fadeTickTimer_) g_source_remove(fadeTickTimer_);
  fadeTickTimer_ = 0;
  for (auto& input : inputs_) {
    // Done first, while the appsrc still exists, so that the input's bridge no longer delivers
    // into a pipeline that is about to stop.
    if (input->frameBridge) input->frameBridge->detach();
  }
  if (!production_) {
    chosenBackend_.reset();
    return;
  }

  // A stopping pipeline's last statistics belong to no Program any more:
  // they would open a slowdown against the next format.
  production_->setStatsExtender(nullptr);
  auto record = std::make_unique<AudioMixer::RetiringProgram>();
  record->pipeline = std::move(production_);
  for (auto& input : inputs_) {
    for (auto& list : input->branches) {
      for (Branch& branch : list) {
        // An extra reference keeps each pad valid after the branch list is cleared below. The
        // record releases it only when the pipeline has stopped.
        if (branch.pad) record->release.push_back(GST_OBJECT(gst_object_ref(branch.pad)));
        if (branch.border) {
          for (GstPad* pad : branch.border->pads()) {
            if (pad) record->release.push_back(GST_OBJECT(gst_object_ref(pad)));
          }
        }
      }
      list.clear();
    }
    input->appsrc = nullptr;
    input->tee = nullptr;
    // A rectangle of -1 values stands for not placed, so nothing from the old pipeline is taken
    // for a current position.
    for (auto& rect : input->placed) rect = {-1, -1, -1, -1};
  }
  for (Output& output : outputs_) {
    if (output.backgroundPad) {
      // Moved, not copied: the field is emptied so that the record alone holds this reference.
      record->release.push_back(GST_OBJECT(output.backgroundPad));  // the reference moves
      output.backgroundPad = nullptr;
    }
    clearOutput(output);
  }
  chosenBackend_.reset();
  programFlowing_ = false;

  // The raw pointer serves as a key to find the record again. It is only compared with the list's
  // entries, so a record already erased is never dereferenced.
  AudioMixer::RetiringProgram* key = record.get();
  ManagedPipeline& pipeline = *record->pipeline;
  retiringProductions_.push_back(std::move(record));
  // The completion handler posts to the main loop, because the pipeline it belongs to is destroyed
  // when the record is erased and that must not happen inside its own callback.
  pipeline.stopAsync(reason, [this, alive = std::weak_ptr<bool>(alive_), key](bool) {
    postToMainLoop([this, alive, key] {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      auto it = std::find_if(retiringProductions_.begin(), retiringProductions_.end(),
                             [key](const auto& entry) { return entry.get() == key; });
      if (it == retiringProductions_.end()) return;
      (*it)->releaseObjects();
      retiringProductions_.erase(it);
      // A retry that came due during the stop left rebuildPending_ set. It is honoured only when
      // the last retiring pipeline is gone, so two pipelines don't compete for the same surfaces.
      if (retiringProductions_.empty() && rebuildPending_) buildProduction();
    });
  });
}

// Arms at most one timer; a call while one is running changes neither its delay nor the attempt
// count.
void ProductionEngine::scheduleProductionRetry() {
  if (productionRetryTimer_ != 0) return;
  const int32_t attempt = productionAttempts_++;
  // The first four attempts use entries 0 to 3 of the table and later ones stay on entry 3:
  // attempt 6 is clamped to 3. onProgramFlowing sets the count back to 0.
  retryDelayMs_ = kRetryDelaysMs[static_cast<size_t>(std::clamp(attempt, 0, 3))];
  productionRetryTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(retryDelayMs_),
      [](gpointer data) -> gboolean {
        const EngineRef& ref = *static_cast<EngineRef*>(data);
        if (!ref.live()) return G_SOURCE_REMOVE;
        ProductionEngine& engine = *ref.engine;
        // Zeroed before the build, because a build that fails schedules the next retry at once and
        // would be turned away by a timer id still set.
        engine.productionRetryTimer_ = 0;
        if (!engine.production_ && (!engine.inputs_.empty() || engine.keepAliveHeld_)) {
          if (engine.retiringProductions_.empty()) {
            engine.buildProduction();
          } else {
            // An old pipeline is still stopping, so the build is left to the completion handler in
            // retireProduction.
            engine.rebuildPending_ = true;
          }
        }
        return G_SOURCE_REMOVE;
      },
      new EngineRef{this, alive_}, deleteEngineRef);
}

// Reached through a task posted by the pipeline's error callback. The first failure takes
// production_ away, so further errors from the same pipeline find nothing to do.
void ProductionEngine::onProductionFailed(const std::string& message) {
  if (!production_) return;
  log::error(Subsystem::ENGINE,
             "Production failed: " + message + " — rebuilding it; inputs keep capturing");
  if (!programFlowing_ && chosenBackend_) {
    // Failing before the first Program frame means the backend never worked
    // here: count it like a start that failed, so the next build tries the
    // next backend.
    const std::string backend = chosenBackend_->id;
    log::warning(Subsystem::ENGINE, "Production could not start on " + backend + ": " + message);
    failedBackends_.push_back({backend, message});
    // Kept separately because the next build clears failedBackends_ at its start, while this
    // record has to survive until then to make that build pass the backend over.
    lateFailedBackends_[backend] = message;
  }
  // Retiring comes before scheduling because a build returns at once while production_ is still
  // set.
  retireProduction("production failed: " + message);
  scheduleProductionRetry();
}

// Reads the number from element names such as "in12-queue", which gives 12. A name without the
// "in" prefix, without a dash or without a digit between them ("in-queue" has its dash at index 2)
// gives nothing.
std::optional<int32_t> ProductionEngine::inputNumberOfElement(const std::string& name) {
  if (name.rfind("in", 0) != 0) return std::nullopt;
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash < 3) return std::nullopt;
  int32_t number = 0;
  const char* first = name.data() + 2;
  const char* last = name.data() + dash;
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [end, status] = std::from_chars(first, last, number);
  // The characters are known to be digits, so this catches a number too large for 32 bits, which
  // from_chars reports as out of range.
  if (status != std::errc() || end != last) return std::nullopt;
  return number;
}

// Returns true when the failing element belongs to a known input, which then fails alone. False
// leaves the error to the ordinary handling, which rebuilds production.
bool ProductionEngine::interceptProductionError(const PipelineError& error) {
  const std::optional<int32_t> number = inputNumberOfElement(error.element);
  if (!number) return false;
  const auto it = std::find_if(inputs_.begin(), inputs_.end(),
                               [n = *number](const auto& input) { return input->number == n; });
  if (it == inputs_.end()) return false;
  // The task carries the id, not a pointer, and looks the input up again, because it may have been
  // removed before the task runs.
  postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), id = (*it)->id,
                  message = error.message] {
    auto flag = alive.lock();
    if (!flag || !*flag) return;
    if (Input* input = find(id)) failInput(*input, "Program couldn't use its frames: " + message);
  });
  return true;
}

}  // namespace tolvan

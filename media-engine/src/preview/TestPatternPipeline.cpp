/*
 * Starts the test pattern on the first composition backend that reaches PLAYING, and builds and
 * adjusts the pipeline that draws it. tryNext() gets one backend going and returns; state
 * callbacks, idle jobs and a timeout then lead to settleAttempt(), which either hands the pattern
 * over through finish() or records the failure and moves to the next row. Start keeps the state of
 * the current attempt, and scheduled jobs reach it only through weak references. build() joins two
 * generated sources in the compositor, and updateOverlay() can move the second one afterwards
 * through its pad.
 */
#include "preview/TestPatternPipeline.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/Log.h"
#include "gst/GStreamerRuntime.h"

namespace tolvan {
namespace {

using StartRef = std::weak_ptr<TestPatternPipeline::Start>;

// The data of one GLib source. schedule() allocates it, and GLib frees it through
// deleteScheduledJob when the source is destroyed, whether the job ran or was removed first.
struct ScheduledJob {
  StartRef start;
  std::function<void(TestPatternPipeline::Start&)> run;
};

gboolean runScheduledJob(gpointer data) {
  auto* job = static_cast<ScheduledJob*>(data);
  // Held across the job: `done` may drop the caller's handle.
  if (auto start = job->start.lock()) job->run(*start);
  // Each job runs once, and its source id is dead afterwards. Jobs whose id is kept in deadlineId_
  // therefore set that to 0 first, and polling has to schedule a new source.
  return G_SOURCE_REMOVE;
}

void deleteScheduledJob(gpointer data) { delete static_cast<ScheduledJob*>(data); }

// Main-loop sources live on GLib's default context, which the engine's main
// loop runs.
guint schedule(GSource* source, StartRef start,
               std::function<void(TestPatternPipeline::Start&)> run) {
  // An idle source would otherwise have the lower idle priority and could wait for as long as
  // other sources stay ready.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, runScheduledJob, new ScheduledJob{std::move(start), std::move(run)},
                        deleteScheduledJob);
  const guint id = g_source_attach(source, g_main_context_default());
  // The context took its own reference on attaching, so the one from creation is given up here.
  g_source_unref(source);
  return id;
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// Sink elements differ in their properties, and g_object_set warns about one the class doesn't
// have, so the property is looked up first.
void setIfPresent(GstElement* element, const char* property, gboolean value) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property)) {
    g_object_set(element, property, value, nullptr);
  }
}

// Rounds to the nearest pixel: 0.62 of a width of 1280 is 793.6 and gives 794.
int scaled(double fraction, int size) { return static_cast<int>(std::lround(fraction * size)); }

// How often "auto" asks again for an order not yet known.
constexpr guint kOrderPollMs = 10;

const std::string kTimeoutMessage = "did not reach PLAYING within " +
                                    std::to_string(TestPatternPipeline::kStartBound.count() / 1000) +
                                    " s";

}  // namespace

Json overlayJson(const OverlayBox& overlay) {
  return Json{{"x", overlay.x},         {"y", overlay.y},
              {"width", overlay.width}, {"height", overlay.height},
              {"opacity", overlay.opacity}, {"visible", overlay.visible}};
}

// ---- starting ------------------------------------------------------------------

std::shared_ptr<TestPatternPipeline::Start> TestPatternPipeline::start(
    const GStreamerRuntime& gstreamer, const TestPatternConfig& config, const OverlayBox& overlay,
    ManagedPipeline::Callbacks callbacks, StartDone done, AutoOrder autoOrder) {
  std::shared_ptr<Start> start(new Start());
  // Weak, so that jobs and callbacks can find the Start without keeping it alive.
  start->self_ = start;
  start->gstreamer_ = &gstreamer;
  start->config_ = config;
  start->overlay_ = overlay;
  start->callbacks_ = std::move(callbacks);
  start->done_ = std::move(done);
  if (config.backend == "auto") {
    start->autoOrder_ = std::move(autoOrder);
    start->awaitOrder();
    return start;
  }
  // When no backend is found for the name, rows_ stays empty and tryNext() finishes at once with
  // null and no attempts.
  if (const CompositionBackend* row = findCompositionBackend(config.backend)) {
    start->rows_.push_back(row);
  }
  start->tryNext();
  return start;
}

void TestPatternPipeline::Start::awaitOrder() {
  std::optional<std::vector<const CompositionBackend*>> order =
      autoOrder_ ? autoOrder_() : compositionBackendOrder(false);
  if (!order) {
    // The poll can share deadlineId_ with the attempt's timeout because no backend is tried until
    // the order is known. One id is then all that cancel() and the destructor have to remove.
    deadlineId_ = schedule(g_timeout_source_new(kOrderPollMs), self_, [](Start& start) {
      start.deadlineId_ = 0;
      start.awaitOrder();
    });
    return;
  }
  rows_ = std::move(*order);
  tryNext();
}

TestPatternPipeline::Start::~Start() {
  if (deadlineId_ != 0) g_source_remove(deadlineId_);
  // The pattern being tried is stopped by its own destructor when the members go. Clearing its
  // callbacks first keeps that stop from being reported.
  if (trying_) trying_->managed().callbacks = {};
}

void TestPatternPipeline::Start::cancel(const std::string& reason) {
  if (finished_) return;
  // Set before the stop, so that any later finish() finds the start already over and `done` is not
  // called.
  finished_ = true;
  if (deadlineId_ != 0) g_source_remove(deadlineId_);
  deadlineId_ = 0;
  if (!trying_) return;
  trying_->managed().callbacks = {};
  trying_->managed().stop(reason);
  trying_.reset();
}

void TestPatternPipeline::Start::tryNext() {
  // Backends that refuse at once are dealt with inside this loop; the first one that accepts ends
  // it, and settleAttempt() calls in again if that one fails. next_ moves on before anything can
  // fail, so no row is tried twice.
  while (next_ < rows_.size()) {
    const CompositionBackend& row = *rows_[next_++];
    std::vector<std::string> missing;
    if (!compositionBackendAvailable(*gstreamer_, row, config_.window, &missing)) {
      attempts_.push_back({row.id, "not installed: " + joined(missing, ", ")});
      continue;
    }
    // Built and started with empty callbacks: a backend that fails sends the
    // app no pipeline events.
    auto pattern = std::make_unique<TestPatternPipeline>(row, config_);
    PipelineError error;
    if (!pattern->build(overlay_, error) || !pattern->managed().start(error)) {
      log::warning(Subsystem::ENGINE, "Composition backend " + row.id +
                                          " failed to start the test pattern: " + error.message);
      attempts_.push_back({row.id, error.message});
      continue;  // the destructor stops it with "released"
    }

    // Accepted, maybe asynchronously: wait for PLAYING, an error or the bound.
    trying_ = std::move(pattern);
    // The state of one attempt is reset before its callbacks are installed. The new attempt_
    // number makes idle jobs queued for the backend before it recognisable as stale.
    attemptError_.clear();
    attemptSettled_ = false;
    ++attempt_;
    // Only a starting value: the callback below replaces it with the state reported just before
    // PLAYING.
    stateBeforePlaying_ = trying_->managed().state;
    ManagedPipeline::Callbacks watch;
    // A strong reference here would form a cycle, as the Start owns trying_, whose pipeline holds
    // these callbacks.
    watch.onStateChanged = [ref = self_](PipelineState state, PipelineState previous,
                                         const std::string& reason) {
      auto start = ref.lock();
      if (!start || start->attemptSettled_) return;
      if (state == PipelineState::PLAYING) start->stateBeforePlaying_ = previous;
      // The first text recorded wins, so a stop that follows an error doesn't hide the error's
      // message.
      if (state == PipelineState::STOPPED && start->attemptError_.empty()) {
        start->attemptError_ = reason;
      }
      start->onAttemptState(state);
    };
    watch.onError = [ref = self_](const PipelineError& failure) {
      auto start = ref.lock();
      if (start && start->attemptError_.empty()) start->attemptError_ = failure.message;
    };
    trying_->managed().callbacks = std::move(watch);
    // The bound applies to each backend separately: three that all hang take about 15 s before
    // `done` runs.
    deadlineId_ = schedule(g_timeout_source_new(static_cast<guint>(kStartBound.count())), self_,
                           [](Start& start) {
                             start.deadlineId_ = 0;
                             start.settleAttempt(false, kTimeoutMessage);
                           });
    // The pipeline's callbacks only ever run from the main loop, so no state
    // change can have been reported yet.
    return;
  }
  // The rows are used up, so `done` gets null together with the failures collected on the way.
  finish(nullptr);
}

void TestPatternPipeline::Start::onAttemptState(PipelineState state) {
  if (state != PipelineState::PLAYING && state != PipelineState::ERROR &&
      state != PipelineState::STOPPED) {
    return;
  }
  // Settled from the main loop rather than inside the pipeline's own
  // callback: the error message follows the state change, and success swaps
  // the very callbacks that are running.
  schedule(g_idle_source_new(), self_, [attempt = attempt_](Start& start) {
    // A job left over from a backend already given up on must not settle
    // the next one.
    if (!start.trying_ || start.attempt_ != attempt) return;
    // The state is read again when the job runs: a pipeline that reached PLAYING and failed right
    // after it counts as failed.
    const bool playing = start.trying_->managed().state == PipelineState::PLAYING;
    start.settleAttempt(playing, "");
  });
}

void TestPatternPipeline::Start::settleAttempt(bool playing, const std::string& failure) {
  // The timeout and several idle jobs may all ask to settle the same attempt; only the first gets
  // past this line.
  if (finished_ || attemptSettled_ || !trying_) return;
  attemptSettled_ = true;
  // When the timeout itself got here, its job has already set deadlineId_ to 0, so a source that
  // is just ending isn't removed a second time.
  if (deadlineId_ != 0) g_source_remove(deadlineId_);
  deadlineId_ = 0;
  const std::string rowId = trying_->backend_.id;

  if (playing) {
    trying_->managed().callbacks = callbacks_;
    log::info(Subsystem::ENGINE,
              "Test pattern running on the " + rowId + " composition backend (" +
                  std::to_string(config_.width) + "x" + std::to_string(config_.height) + "@" +
                  std::to_string(config_.fps) + ", " + (config_.window ? "window" : "headless") +
                  ")");
    // The app learns of PLAYING after the answer to its start, as it would
    // have had the backend reached PLAYING after that answer.
    auto onStateChanged = callbacks_.onStateChanged;
    const PipelineState previous = stateBeforePlaying_;
    finish(std::move(trying_));
    // The pattern now belongs to whoever received it in `done` and may already be gone, so only
    // the local copies are used here.
    if (onStateChanged) onStateChanged(PipelineState::PLAYING, previous, "");
    return;
  }

  // The pipeline's own error is preferred to the timeout's text. The fallback covers an attempt
  // that left neither, such as a stop without a reason.
  std::string message = !attemptError_.empty() ? attemptError_ : failure;
  if (message.empty()) message = "stopped before reaching PLAYING";
  log::warning(Subsystem::ENGINE,
               "Composition backend " + rowId + " failed to start the test pattern: " + message);
  attempts_.push_back({rowId, message});
  // Taken down in the background so that the main loop never waits for a
  // backend that is already failing; the next one starts meanwhile.
  auto holder = std::make_shared<std::unique_ptr<TestPatternPipeline>>(std::move(trying_));
  ManagedPipeline& managed = (*holder)->managed();
  managed.callbacks = {};
  // The completion callback shares the holder, which keeps the pattern alive while it is being
  // stopped; the reset then destroys it.
  managed.stopAsync("released", [holder](bool) { holder->reset(); });
  tryNext();
}

void TestPatternPipeline::Start::finish(std::unique_ptr<TestPatternPipeline> pattern) {
  if (finished_) return;
  // Set before the call, so that finished() is true inside `done` and a cancel() made from there
  // does nothing. Moving done_ out also releases whatever it captured once this returns.
  finished_ = true;
  StartDone done = std::move(done_);
  if (done) done(std::move(pattern), std::move(attempts_));
}

// ---- the pipeline --------------------------------------------------------------

TestPatternPipeline::TestPatternPipeline(const CompositionBackend& backend,
                                         const TestPatternConfig& config)
    : backend_(backend),
      config_(config),
      pipeline_(std::make_unique<ManagedPipeline>(kPipelineId, kPipelineId,
                                                  ManagedPipeline::Callbacks{})) {}

// The pads go back to the compositor while the pipeline still keeps that element alive, so
// pipeline_ has to be reset last. Releasing a request pad doesn't give up the reference that came
// with the request, hence the separate unref. Either pad may be null if build() ended early.
TestPatternPipeline::~TestPatternPipeline() {
  pipeline_->stop("released");
  for (GstPad** pad : {&basePad_, &overlayPad_}) {
    if (!*pad) continue;
    if (compositor_) gst_element_release_request_pad(compositor_, *pad);
    gst_object_unref(*pad);
    *pad = nullptr;
  }
  pipeline_.reset();
}

bool TestPatternPipeline::live() const {
  return pipeline_->state != PipelineState::STOPPED && pipeline_->state != PipelineState::ERROR;
}

// Chains a live test source, a filter fixing NV12 at the given size and the configured rate, and
// the backend's upload element if it names one. Returns the last element of the chain for build()
// to link to the compositor, or null on failure. The prefix keeps the element names of the two
// chains apart.
GstElement* TestPatternPipeline::addSource(const std::string& prefix, const char* pattern,
                                           int width, int height, int horizontalSpeed,
                                           PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  GstElement* src = p.add("videotestsrc", (prefix + "-src").c_str(), error);
  if (!src) return nullptr;
  // The pattern is an enum property; this call parses its text name, which g_object_set would not
  // do.
  gst_util_set_object_arg(G_OBJECT(src), "pattern", pattern);
  g_object_set(src, "is-live", TRUE, "horizontal-speed", horizontalSpeed, nullptr);

  GstElement* filter = p.add("capsfilter", (prefix + "-caps").c_str(), error);
  if (!filter) return nullptr;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width",
                                      G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, config_.fps, 1, nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  if (!p.link(src, filter, error)) return nullptr;
  if (!backend_.upload) return filter;

  GstElement* upload = p.add(backend_.upload, (prefix + "-upload").c_str(), error);
  if (!upload || !p.link(filter, upload, error)) return nullptr;
  return upload;
}

bool TestPatternPipeline::build(const OverlayBox& overlay, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  p.setState(PipelineState::INITIALIZING, "");

  GstElement* base = addSource("base", "smpte", config_.width, config_.height, 2, error);
  if (!base) return false;
  // About half the picture. Dividing by 4 before doubling keeps the size even, which suits the
  // halved chroma of NV12: a width of 1366 gives 341 and then 682. The floor of 16 takes over for
  // very small pictures.
  const int ballWidth = std::max(16, 2 * (config_.width / 4));
  const int ballHeight = std::max(16, 2 * (config_.height / 4));
  GstElement* ball = addSource("overlay", "ball", ballWidth, ballHeight, 0, error);
  if (!ball) return false;

  compositor_ = p.add(backend_.compositor, "compositor", error);
  if (!compositor_) return false;
  GstElement* composedCaps = p.add("capsfilter", "composed-caps", error);
  if (!composedCaps) return false;
  GstElement* queue = p.add("queue", "preview-queue", error);
  if (!queue) return false;
  GstElement* sink =
      p.add(config_.window ? backend_.previewSink : "fakesink", "preview-sink", error);
  if (!sink) return false;

  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, backend_.format,
                                      "width", G_TYPE_INT, config_.width, "height", G_TYPE_INT,
                                      config_.height, "framerate", GST_TYPE_FRACTION, config_.fps,
                                      1, nullptr);
  // Caps without a feature mean system memory, so a backend that composes in another kind has to
  // name it here. The caps take ownership of the new features.
  if (backend_.memory) {
    gst_caps_set_features(caps, 0, gst_caps_features_new(backend_.memory, nullptr));
  }
  g_object_set(composedCaps, "caps", caps, nullptr);
  gst_caps_unref(caps);

  // A fakesink doesn't wait for the clock by default; with this, headless frames are also consumed
  // at their due time.
  setIfPresent(sink, "sync", TRUE);
  setIfPresent(sink, "qos", TRUE);
  if (config_.window) {
    setIfPresent(sink, "error-on-closed", TRUE);
    setIfPresent(sink, "force-aspect-ratio", TRUE);
  }

  basePad_ = gst_element_request_pad_simple(compositor_, "sink_%u");
  overlayPad_ = gst_element_request_pad_simple(compositor_, "sink_%u");
  if (!basePad_ || !overlayPad_) {
    error = PipelineError{"LINK_FAILED", std::string(backend_.compositor) + " gave no sink pads",
                          "compositor", "", "", false};
    return false;
  }
  // The bars fill the whole frame at zorder 0 and stay there; updateOverlay() puts the ball above
  // them at 1.
  g_object_set(basePad_, "xpos", 0, "ypos", 0, "width", config_.width, "height", config_.height,
               "zorder", 0u, "alpha", 1.0, nullptr);

  if (!p.linkToPad(base, basePad_, error) || !p.linkToPad(ball, overlayPad_, error) ||
      !p.link(compositor_, composedCaps, error) || !p.link(composedCaps, queue, error) ||
      !p.link(queue, sink, error)) {
    return false;
  }
  // Needs overlayPad_, requested above; without the pad the call would only store the box.
  updateOverlay(overlay);
  p.measureAt(sink, "sink", false, false);

  if (config_.window) {
    // Closing the preview window ends the pattern as stopped, not failed.
    p.setExpectedErrorFilter([](const PipelineError& failure) -> std::optional<std::string> {
      // The sink is recognised by the element name given above, so the two must be changed
      // together.
      if (failure.path.find("preview-sink") != std::string::npos) {
        return std::string("preview window was closed");
      }
      return std::nullopt;
    });
  }
  return true;
}

// Turns the fractions into compositor pixels: the default box on 1280x720 lands at 794,43 and
// measures 410x230. A size that rounds to 0 becomes 1. Hiding only sets alpha to 0, so the box is
// kept and nothing needs relinking.
void TestPatternPipeline::updateOverlay(const OverlayBox& overlay) {
  overlay_ = overlay;
  if (!overlayPad_) return;
  g_object_set(overlayPad_, "xpos", scaled(overlay.x, config_.width), "ypos",
               scaled(overlay.y, config_.height), "width",
               std::max(1, scaled(overlay.width, config_.width)), "height",
               std::max(1, scaled(overlay.height, config_.height)), "alpha",
               overlay.visible ? overlay.opacity : 0.0, "zorder", 1u, nullptr);
}

Json TestPatternPipeline::describe() const {
  Json out = pipeline_->describe();
  out["backend"] = backend_.id;
  out["output"] = config_.window ? "window" : "headless";
  out["width"] = config_.width;
  out["height"] = config_.height;
  out["fps"] = config_.fps;
  out["overlay"] = overlayJson(overlay_);
  return out;
}

}  // namespace tolvan

// The test pattern: SMPTE colour bars with a moving ball in a movable box on
// top, composed on one composition backend from generated sources alone, and
// shown in a window of its own or discarded in a fake sink. The runtime holds
// at most one.
//
// A backend counts as running the pattern only once its pipeline has reached
// PLAYING: GL can accept the start and fail a moment later when it finds no
// usable context, and "auto" must then go on to the next backend. Starting is
// therefore asynchronous; everything here runs on the main loop.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"

namespace tolvan {

class GStreamerRuntime;

struct TestPatternConfig {
  int width = 1280;
  int height = 720;
  int fps = 30;
  bool window = false;
  std::string backend = "auto";
};

// The ball picture's box, as fractions of the picture.
struct OverlayBox {
  double x = 0.62;
  double y = 0.06;
  double width = 0.32;
  double height = 0.32;
  double opacity = 1.0;
  bool visible = true;
};

class TestPatternPipeline {
 public:
  static constexpr const char* kPipelineId = "test-pattern";
  // How long one backend may take to reach PLAYING before the next is tried.
  static constexpr std::chrono::milliseconds kStartBound{5000};

  struct Attempt {
    std::string backend;
    std::string error;
  };

  // Runs once on the main loop: the running pattern, or null; the failed
  // backends in the order tried.
  using StartDone =
      std::function<void(std::unique_ptr<TestPatternPipeline> pattern, std::vector<Attempt>)>;

  // The order of the backends for "auto", or empty while it is not yet
  // known (the machine's drawing is still being found out): asked again
  // shortly.
  using AutoOrder = std::function<std::optional<std::vector<const CompositionBackend*>>()>;

  // A start under way. Dropping the handle does not stop it; cancel() does.
  class Start {
   public:
    ~Start();
    // Stops the backend being tried (bounded, with `reason`) and never calls
    // `done`. Nothing happens when the start has already finished.
    void cancel(const std::string& reason);
    bool finished() const { return finished_; }

   private:
    friend class TestPatternPipeline;
    Start() = default;
    // Tries the rows once the order of "auto" is known.
    void awaitOrder();
    void tryNext();
    void onAttemptState(PipelineState state);
    void settleAttempt(bool playing, const std::string& failure);
    void finish(std::unique_ptr<TestPatternPipeline> pattern);

    const GStreamerRuntime* gstreamer_ = nullptr;
    TestPatternConfig config_;
    OverlayBox overlay_;
    ManagedPipeline::Callbacks callbacks_;
    StartDone done_;
    AutoOrder autoOrder_;
    std::vector<const CompositionBackend*> rows_;
    size_t next_ = 0;
    std::vector<Attempt> attempts_;
    std::unique_ptr<TestPatternPipeline> trying_;
    PipelineState stateBeforePlaying_ = PipelineState::CREATED;
    std::string attemptError_;
    bool attemptSettled_ = false;
    unsigned attempt_ = 0;
    guint deadlineId_ = 0;  // the attempt's bound, or the next ask for the order
    bool finished_ = false;
    std::weak_ptr<Start> self_;
  };

  // Tries `config.backend` ("auto": every backend in the order `autoOrder`
  // gives; without it, `compositionBackendOrder` of a machine with a
  // graphics card). `done` may run before this returns (nothing to try, or
  // every backend refused at once); otherwise from the main loop. The
  // caller's `callbacks` take over once a backend runs; the state change to
  // PLAYING is passed on to them right after `done`.
  static std::shared_ptr<Start> start(const GStreamerRuntime& gstreamer,
                                      const TestPatternConfig& config, const OverlayBox& overlay,
                                      ManagedPipeline::Callbacks callbacks, StartDone done,
                                      AutoOrder autoOrder = {});

  TestPatternPipeline(const CompositionBackend& backend, const TestPatternConfig& config);
  ~TestPatternPipeline();
  TestPatternPipeline(const TestPatternPipeline&) = delete;
  TestPatternPipeline& operator=(const TestPatternPipeline&) = delete;

  bool build(const OverlayBox& overlay, PipelineError& error);
  GstElement* addSource(const std::string& prefix, const char* pattern, int width, int height,
                        int horizontalSpeed, PipelineError& error);
  void updateOverlay(const OverlayBox& overlay);
  Json describe() const;

  ManagedPipeline& managed() { return *pipeline_; }
  const ManagedPipeline& managed() const { return *pipeline_; }
  const OverlayBox& overlay() const { return overlay_; }
  // True when its pipeline is neither stopped nor failed.
  bool live() const;

 private:
  CompositionBackend backend_;
  TestPatternConfig config_;
  OverlayBox overlay_;
  std::unique_ptr<ManagedPipeline> pipeline_;
  GstElement* compositor_ = nullptr;  // owned by the pipeline's bin
  GstPad* basePad_ = nullptr;         // owned references to the requested pads
  GstPad* overlayPad_ = nullptr;
};

// {"x", "y", "width", "height", "opacity", "visible"}
Json overlayJson(const OverlayBox& overlay);

}  // namespace tolvan

// One frame surface: a picture of the engine (Program, Preview, the portrait
// Program, an input, an input's source frames or a scene) sent to the app at
// the size and rate it asked for. With the transport "jpeg" each frame is a
// JPEG image written to a local TCP connection behind a 12-byte header (the
// image's length and its clock time, both big-endian); with "iosurface" it
// is handed to the shared-surface transport: scaled on the card first with
// the GL backend, as it comes (in system memory) with any other.
//
// The source tap's frames enter the surface's own pipeline through an appsrc
// after a rate gate; a one-buffer leaky queue and a one-sample dropping
// appsink make a slow app or encoder cost frames, never the producer's pace.
// With a GPU backend the picture is scaled on the card before it is
// downloaded:
//
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,width=1920,height=1080 !
//     queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 !
//     videoscale ! videoconvert !
//     video/x-raw,format=I420,width=640,height=360,pixel-aspect-ratio=1/1 !
//     jpegenc quality=80 ! fakesink
//
// A failing surface never destroys itself: it reports once through its
// failure callback on the main loop, and its owner removes it later.
//
// Main loop, except `push` (the producer's streaming thread, inside the
// tap's delivery) and `onSample` (the surface pipeline's streaming thread).
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"
#include "output/SharedSurfaceTransport.h"

namespace tolvan {

// What the app asked for; the request handler checks the bounds.
struct FrameSurfaceSpec {
  std::string source = "program";
  std::string sourceId;
  int32_t width = 640;
  int32_t height = 360;
  int32_t fps = 30;
  int32_t quality = 80;
  int32_t port = 0;
  std::string token;
  std::string transport = "jpeg";
  std::string machService;
};

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The JPEG size of an "input-source" surface: the source's shape (pixel
// aspect applied, a missing or bad one taken as 1/1) inside width x height,
// never enlarged, even, at least 16.
FrameSize processorSize(int32_t w, int32_t h, int32_t parN, int32_t parD, int32_t width,
                        int32_t height);
// The GPU scaler's size: the source's shape fitted inside width x height,
// possibly enlarged, even, at least 2.
FrameSize gpuSize(int32_t w, int32_t h, int32_t parN, int32_t parD, int32_t width,
                  int32_t height);

// The backend a frame surface uses when nothing it reads is in GPU memory:
// frames in system memory only, no GPU section.
const CompositionBackend& frameSurfaceFallbackBackend();

class FrameSurface {
 public:
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;
  using FailureCallback = std::function<void(const std::string& message)>;
  using BackendProvider = std::function<std::optional<CompositionBackend>()>;

  static constexpr const char* kPipelinePrefix = "frames-";
  static constexpr const char* kPipelineKind = "frames";

  FrameSurface(std::string surfaceId, FrameSurfaceSpec spec, CompositionBackend backend,
               std::shared_ptr<MediaTap> tap, CallbacksFactory callbacksFor,
               FailureCallback onFailure);
  ~FrameSurface();
  FrameSurface(const FrameSurface&) = delete;
  FrameSurface& operator=(const FrameSurface&) = delete;

  // The backend a rebuild moves to; set by the owner after construction.
  BackendProvider rebuildBackend;

  // Connects (or makes the transport), starts the pipeline and subscribes to
  // the tap; false with `message` saying why, and nothing left running.
  // Blocks for at most the 5 s connect time-out.
  bool start(std::string& message);
  // Harmless more than once.
  void stop();
  // Takes the frames of `tap` from now on. Null: what it showed is gone, and
  // its pipeline stops (saying why) until a tap comes; the connection stays.
  void follow(std::shared_ptr<MediaTap> tap);
  Json describe() const;

  // The tap consumer. True when the frame entered the pipeline.
  bool push(GstBuffer* buffer, GstCaps* caps, uint64_t clockTime);
  // Whether frames of these caps are in the memory this surface's backend
  // reads.
  bool memoryMatches(GstCaps* caps) const;
  // The same for any backend's memory caps feature (null: system memory).
  static bool memoryMatches(const char* memory, GstCaps* caps);

  const std::string& id() const { return surfaceId_; }
  const FrameSurfaceSpec& spec() const { return spec_; }
  const CompositionBackend& backend() const { return backend_; }
  ManagedPipeline* pipeline() const { return pipeline_.get(); }
  // The clock time of the last frame that entered; none after a start or a
  // rebuild.
  std::optional<uint64_t> lastFrameTime() const;

 private:
  // What the streaming threads share with the main loop. The appsink's
  // handler holds it too, so a pipeline that outlives its bounded stop never
  // reaches a destroyed surface.
  struct Shared {
    ~Shared();
    std::mutex mutex;  // guards the members up to `lastTime`
    bool accepting = false;
    bool closed = false;  // stopped: a failing write is no fault of the app
    GstElement* pipeline = nullptr;  // held
    GstElement* appsrc = nullptr;    // held
    GstCaps* lastCaps = nullptr;     // held
    GstElement* gpuSize = nullptr;   // held
    GstElement* size = nullptr;      // held, "input-source" only
    std::optional<uint64_t> lastTime;
    const char* memory = nullptr;  // the backend's memory caps feature
    GSocketConnection* connection = nullptr;  // held
    std::unique_ptr<SharedSurfaceTransport> transport;
    std::string surfaceId;
    int32_t width = 0;
    int32_t height = 0;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> failed{false};
    // The one report of a failed write or transport, posted to the main loop.
    std::function<void(const std::string& message)> reportFailure;
  };

  bool connect(std::string& message);
  // Takes the tap's frames, at a low rate.
  void subscribe();
  void closeConnection();
  bool startPipeline(std::string& message);
  bool build(PipelineError& error);
  bool buildShared(GstElement* appsrc, GstElement* queue, PipelineError& error);
  GstElement* addSink(PipelineError& error, GstCaps* caps);
  void setGpuSize(GstElement* capsfilter, int32_t width, int32_t height) const;
  void resizeFor(GstCaps* caps);
  void releaseElements();
  // Moves the pipeline to a backend that reads the memory of `caps` (the
  // frames that asked for it), or fails the surface when there is none.
  void rebuildForSource(GstCaps* caps);
  static void postFailure(FrameSurface* surface, std::weak_ptr<bool> alive, std::string message);
  static GstFlowReturn onSample(GstElement* appsink, gpointer shared);
  static GstFlowReturn sendJpeg(Shared& shared, GstSample* sample);
  static void releaseShared(gpointer shared, GClosure*);

  const std::string surfaceId_;
  const FrameSurfaceSpec spec_;
  CompositionBackend backend_;
  std::shared_ptr<MediaTap> tap_;
  CallbacksFactory callbacksFor_;
  FailureCallback onFailure_;
  std::unique_ptr<ManagedPipeline> pipeline_;
  int subscription_ = 0;
  std::atomic<bool> rebuildPending_{false};
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

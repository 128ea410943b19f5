// One video input's own pipeline "input:" + id: the head of its source kind,
// the processing chain and the hand-off that pushes every frame into the
// input's frame bridge. The owner makes one per opening of an input, starts
// it once and stops it (synchronously or not) before destroying it; it is
// never restarted. What happens is told through ten events, always on the
// main loop and never after a stop or once destruction began.
//
// Every member function runs on the main loop. Streaming threads run the
// hand-off and the pad probes; they touch only the bridges, the taps and
// shared records, make the chain's changes handed to them (ChainChanges.h),
// and post everything else with postToMainLoop.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composition/CompositionBackend.h"
#include "core/Json.h"
#include "core/TimedActions.h"
#include "gst/ManagedPipeline.h"
#include "gst/PipelineError.h"
#include "input/FileCue.h"
#include "input/InputSource.h"
#include "input/LookParams.h"
#include "input/PixelRect.h"

namespace tolvan {

class AudioBridge;
struct BoxRoute;
class ChainChanges;
struct FileContext;
class FrameBridge;
class GStreamerRuntime;
class LookProcessor;
class MirrorFeed;
class NetworkReceiver;
class SharedFrameReader;
class VideoSurfaceManager;

class InputPipeline {
 public:
  // Each may be empty; an empty one is skipped.
  struct Events {
    std::function<void()> firstFrame;
    std::function<void(const std::string& message)> failed;  // at most once
    std::function<void()> fileEnded;
    std::function<void()> windowChanged;
    std::function<void(bool present)> signalPresent;
    std::function<void(const Json& format)> formatReport;
    std::function<void(const Json& format)> formatChanged;
    std::function<void()> senderQuiet;
    std::function<void(const std::string& reason)> keyframeWanted;
    std::function<void(const std::string& reason)> gpuRouteRebuild;
  };

  // Appended to the message of an error whose debug text says the caps could
  // not be negotiated.
  static constexpr const char* kNotNegotiatedHint =
      " (the device and the engine couldn't agree a video format)";

  InputPipeline(std::string id, InputSource source, const CompositionBackend& backend,
                const GStreamerRuntime& runtime, VideoSurfaceManager& surfaces,
                std::shared_ptr<FrameBridge> frameBridge, std::shared_ptr<AudioBridge> audioBridge);
  ~InputPipeline();
  InputPipeline(const InputPipeline&) = delete;
  InputPipeline& operator=(const InputPipeline&) = delete;

  // Builds and starts the pipeline; false with `error` filled when either
  // fails, in which case no event is ever called.
  bool start(ManagedPipeline::Callbacks callbacks, Events events, PipelineError& error);
  // Bounded to 3 s on the main loop.
  void stop(const std::string& reason);
  // Stops every one as `stop` does, all at once within one 3 s bound.
  static void stopAll(const std::vector<InputPipeline*>& pipelines, const std::string& reason);
  // `done` runs on the main loop once the teardown ended (true) or 3 s passed
  // (false).
  void stopAsync(const std::string& reason, std::function<void(bool ok)> done);

  // The processing chain (InputProcessing.cpp, InputRotation.cpp). Before
  // the pipeline starts these set the elements directly; afterwards the
  // streaming thread takes the change at the next buffer.
  //
  // The fractions of the frame removed at each side, each clamped to 0..0.95.
  void setCrop(double left, double right, double top, double bottom);
  void setLook(const LookParams& params);
  // `boxWidth` x `boxHeight` is the size the composition draws the input at
  // (0 x 0: none given), `window` where it draws it in a picture of
  // `pictureWidth` x `pictureHeight`; the part of the rotated frame outside
  // that picture is cut away here.
  void setRotation(double degrees, double boxWidth, double boxHeight,
                   std::optional<PixelRect> window, int32_t pictureWidth, int32_t pictureHeight);
  // Whether a crop, a look or a rotation needs the frames on the CPU.
  bool cpuStagesWanted() const;
  // The size the composition may draw the cropped picture at, at the
  // largest (0 x 0: no limit). Composing on the CPU, the chain scales the
  // picture down to cover it, keeping its shape, once and on a few threads
  // (InputFit.cpp), rather than each compositor scaling it at full size. A
  // turned picture is not scaled here: its rotation scales it to its box.
  void setFit(int32_t width, int32_t height);
  // The sizes of frames that show what the crop in effect keeps: the size
  // leaving the chain now first, then those it left at before the same crop
  // was scaled to another size. Empty before the first frame size is known.
  const std::vector<std::pair<int32_t, int32_t>>& sizesOfCropInEffect() const {
    return cropSizes_;
  }
  // The size the crop leaves while the fit scales it down: the size of the
  // input's own frames; none while the fit scales nothing.
  std::optional<std::pair<int32_t, int32_t>> beforeFit() const;
  // The size a turned picture leaves the chain at, turned and cut to its
  // window; empty while it isn't turned or its frame size is unknown.
  const std::vector<std::pair<int32_t, int32_t>>& turnedSizes() const { return turnedSizes_; }

  // {"backend", "decoder" (null when none), "pipeline"} and, for shared
  // graphics, "sharedFrames" or "gpuFrames".
  Json describe() const;
  // The current caps of the "src" element's "src" pad as text; empty
  // before caps arrive.
  std::string sourceFormat() const;
  void setClockOffset(int64_t ns);

  // The source tap is fed from this element's "sink" pad.
  void addSourceTap(GstElement* element);
  // The caps reaching this element's "sink" pad give the frame size.
  void watchFrameSize(GstElement* element);

  // File playback (FilePlayback.cpp), on the main loop. Each does nothing
  // for an input without a file context, for a still image or before the
  // pipeline exists.
  //
  // A position asked before the file can be sought (before the pipeline
  // starts, too) is kept and sought as the file opens, in place of the trim
  // seek; until then the file shows nothing and reports that position. A
  // later position replaces it.
  //
  // A file's pipeline starts paused and is played from here once it
  // prerolled. No control sets its state while a change of it is under way:
  // a position is kept as above, a pause or play waits, and each is applied
  // as the state settles.
  //
  // Cues `positionNs` and shows it when the wall clock reaches `atMs`
  // (epoch milliseconds; at once when that has passed); `nowMs` is the wall
  // clock's reading now.
  void playAt(int64_t positionNs, double atMs, double nowMs = epochMsNow());
  // Pausing calls off a kept cue's time; its position stays.
  void setPaused(bool paused);
  // Whether a timed start waits for its time (it may not have opened yet).
  bool waitsForItsTime() const;
  // Kept inside the trim points.
  void seek(int64_t positionNs);
  // Turned on at the end of the file, it plays again from the in point.
  void setLoop(bool loop);
  // {"positionMs", "durationMs", "paused", "ended", "loop", "hasVideo",
  // "hasAudio"}; null without a file context.
  Json playback() const;
  // The file's trim points; the stop is -1 without an out point.
  int64_t trimStartNs() const;
  int64_t trimStopNs() const;

  static GstFlowReturn onNewSample(GstElement* appsink, gpointer context);
  static GstFlowReturn onNewPreroll(GstElement* appsink, gpointer context);

  // The log name of a source kind ("camera", "testSignal", "file", ...).
  static std::string kindName(const InputSource& source);

  // Identity and wiring.
  const std::string id;
  InputSource source;
  // The composition backend the pipeline was built for; production attaches
  // the input only to a production pipeline of the same backend.
  const CompositionBackend backend;
  const std::shared_ptr<FrameBridge> frameBridge;
  const std::shared_ptr<AudioBridge> audioBridge;  // null without sound
  const std::unique_ptr<ManagedPipeline> pipeline;

  // Heads.
  std::unique_ptr<SharedFrameReader> sharedReader;
  GstElement* gpuElement = nullptr;  // held
  bool cpuStages = false;
  bool gpuRebuildRequested = false;
  std::shared_ptr<MirrorFeed> mirrorFeed;
  int mirrorSubscription = 0;
  std::shared_ptr<NetworkReceiver> networkReceiver;
  guint networkTimer = 0;

  // File playback.
  std::shared_ptr<FileContext> fileContext;
  bool startPaused = false;
  bool ended = false;
  bool baseTimeHeld = false;
  bool trimApplied = false;
  // Where the last seek went: the position until a picture at it is shown
  // (what a cued file shows until its time).
  int64_t seekTargetNs = 0;
  bool seeked = false;
  // A position asked before the file could be sought (FileCue.h), and
  // whether its first sample came to the main loop: from then on it can.
  std::optional<FileCue> cue;
  bool fileOpened = false;
  // The in point lies at or past the file's end: nothing is there to play or
  // loop, and the file stands on its first picture, paused and ended.
  bool standing = false;

  // A short name of the head that was built; empty for a test signal.
  std::string decoder;

  // Processing, shared with the streaming-thread probes.
  const std::shared_ptr<ChainChanges> chainChanges;
  const std::shared_ptr<LookProcessor> lookProcessor;
  const std::shared_ptr<BoxRoute> boxRoute;
  const std::shared_ptr<std::atomic<double>> rotationAngle;
  // A held still's count of changes the chain doesn't make itself (a look's
  // settings); null for any other input.
  std::shared_ptr<std::atomic<uint64_t>> stillChanges;

  // The chain's elements, borrowed from the pipeline; null while no chain
  // is built.
  GstElement* cropElement = nullptr;
  GstElement* lookCaps = nullptr;
  GstElement* rotateFlip = nullptr;
  GstElement* rotateCaps = nullptr;
  GstElement* rotateBox = nullptr;
  GstElement* rotateWindow = nullptr;
  GstElement* scaleCaps = nullptr;  // only when the scaling is done on the GPU
  GstElement* fitCaps = nullptr;    // only when composing on the CPU
  // The size of the frames reaching the crop.
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  // Asked, as fractions of the frame.
  double cropLeft = 0.0;
  double cropRight = 0.0;
  double cropTop = 0.0;
  double cropBottom = 0.0;
  // In effect, in pixels: left, right, top, bottom.
  std::array<int32_t, 4> cropPixels{0, 0, 0, 0};
  // The frame size minus the asked crop.
  int32_t croppedWidth = 0;
  int32_t croppedHeight = 0;
  // The conversion size and memory feature handed to the GPU scaler.
  int32_t scaleWidth = 0;
  int32_t scaleHeight = 0;
  std::string scaleFeature;
  // The picture's size after the crop (and the GPU scale, or the fit).
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  // As `setFit` got it.
  int32_t fitWidth = 0;
  int32_t fitHeight = 0;
  bool lookActive = false;
  // Rotation: the angle in [0, 360), the box, the window and the picture it
  // lies in, as `setRotation` got them.
  double rotationDegrees = 0.0;
  double rotationBoxWidth = 0.0;
  double rotationBoxHeight = 0.0;
  std::optional<PixelRect> rotationWindow;
  int32_t pictureWidth = 0;
  int32_t pictureHeight = 0;
  // rotate-window's cut in effect (left, right, top, bottom); -1 until the
  // first one is set.
  std::array<int32_t, 4> windowCut{-1, -1, -1, -1};
  // The part of the window inside the picture, while the frame is cut to it.
  std::optional<PixelRect> visibleWindow;

  bool started = false;
  bool stopped = false;
  bool failedOnce = false;

 private:
  // What the hand-off appsink works with on its streaming thread; owned by
  // the "new-sample" connection.
  struct HandoffContext {
    std::shared_ptr<FrameBridge> bridge;
    std::shared_ptr<FileContext> file;  // files and NDI: where the picture stands
    std::atomic<bool> firstSampleSeen{false};
    std::function<void()> onFirstSample;
    // The picture last handed over as it prerolled, compared only: the same
    // picture rendered once the file plays is not handed over again.
    std::atomic<const GstBuffer*> prerolled{nullptr};
  };
  // Into the frame bridge, unless the file holds for its cue.
  static void handOverPicture(HandoffContext& context, GstSample* sample, bool standsOn);

  bool build(PipelineError& error);
  // The head of each kind; each leaves the element the chain continues from.
  bool buildTestSignalHead(GstElement*& tail, PipelineError& error);
  // A camera or a capture card (CaptureHead.cpp).
  bool buildCaptureHead(GstElement*& tail, PipelineError& error);
  // The whole screen (platform/linux/ScreenHead.cpp).
  bool buildScreenHead(GstElement*& tail, PipelineError& error);
  // The appsrc "src" the engine itself feeds (MirrorHead.cpp), and the
  // mirror head on it.
  GstElement* buildAppSource(PipelineError& error);
  bool buildMirrorHead(GstElement*& tail, PipelineError& error);
  // A shared graphic on the same appsrc (SharedGraphicHead.cpp).
  bool buildSharedHead(GstElement*& tail, PipelineError& error);
  // A media file, a still image or an NDI source, whose decoder adds its
  // pads at run time (FileHead.cpp).
  bool buildFileHead(GstElement*& tail, PipelineError& error);
  // The NDI receiver, ndisrc "src" → ndisrcdemux "demux", whose pads the
  // file head then takes (NdiReceiver.cpp).
  bool buildNdiReceiver(GstElement*& demux, PipelineError& error);
  // audio-in → ... → audio-handoff into the audio bridge, linked from
  // `from` when given (SoundBranch.cpp). With a file context, the first
  // sample and the end are the context's. Returns audio-in; null on failure.
  GstElement* buildSoundBranch(GstElement* from, bool sync, std::shared_ptr<FileContext> context,
                               PipelineError& error);
  // An SRT network camera, with its network receiver (NetworkHead.cpp).
  bool buildNetworkHead(GstElement*& tail, PipelineError& error);
  // The processing chain between the head and the hand-off.
  bool buildProcessing(GstElement*& tail, PipelineError& error);
  // The rate and, when `cpuScale`, the size of the conversion target.
  bool buildConversion(GstElement*& tail, bool cpuScale, PipelineError& error);
  // videoscale "fit-scale" and capsfilter "fit-caps" (InputFit.cpp).
  bool buildFit(GstElement*& tail, PipelineError& error);
  // A still's picture held after the chain, which it then crosses once per
  // change (InputStill.cpp).
  bool buildStillHold(GstElement*& tail, PipelineError& error);
  bool buildRotation(GstElement*& tail, PipelineError& error);
  // Adds `factory` as `name` after `tail` and makes it the tail.
  GstElement* append(GstElement*& tail, const char* factory, const char* name,
                     PipelineError& error);
  // Re-applies the crop for the current frame size; nothing without a crop
  // element.
  void applyCrop();
  void applyLookCaps();
  // Scales the `width` x `height` picture the crop leaves to the fit, and
  // sets the output size; nothing but the size without a fit stage.
  void applyFit(int32_t width, int32_t height);
  void applyRotation();
  // Cuts the `width` x `height` frame leaving the rotation to the window's
  // visible part.
  void applyWindow(int32_t width, int32_t height);
  // Asks the owner to rebuild a GPU graphic input whose need for CPU stages
  // changed.
  void checkGpuRoute();
  bool buildHandoff(GstElement* tail, PipelineError& error);
  // The trim seek of a file's first sample; only files have a file context.
  void applyTrimOnce();
  // Keeps `next` while the file can't be sought yet, or its state changes;
  // false once it can be sought now.
  bool keepCue(FileCue next);
  // The seek to the kept cue; false without one.
  bool applyCue();
  // Whether no change of the pipeline's state is under way (FilePlayback.cpp).
  bool stateSettled() const;
  // A moving-picture file: it starts paused and is played by settlePlayback.
  bool playsOnceSettled() const;
  // Once the file opened and its state settled, the kept cue's seek or the
  // trim seek; then, for a file, the state its playback asks. Called by the
  // first sample and whenever the pipeline's state settled.
  void settlePlayback();
  // The real playAt, once the file can be sought; false when its seek
  // failed.
  bool cueAt(int64_t positionNs, double atMs, double nowMs);
  // A file or NDI pipeline that runs, or a file whose pipeline is yet to
  // be built; never a still image.
  bool playable() const;
  void onFirstSample();
  // Something of the file came: it can be sought (its in point, a cue).
  void onFileOpened();
  // Every stream of a file played to its end: it ended, or loops again
  // when its loop was turned on as it ended.
  void onFileEnded();
  // A pass from the in point brought no picture of a file that has one: the
  // in point lies past its last picture, which counts as at its end.
  void onStretchWithoutPicture();
  // Back to the in point with a flushing seek.
  void loopBack();
  // Tells the file's joins the loop and the trim points (PassJoin.h).
  void planPasses();
  // Whether the in point lies at or past the file's end, once its length is
  // known.
  bool stretchEmpty() const;
  // Stands the file on its first picture, paused and ended, and says why.
  void standAtStart();
  // Paused, ended, standing, or a timed start awaiting its cued picture: the
  // state such a file's pipeline is kept in.
  bool holdsStill() const { return standsStill() || awaitingSoughtPicture_; }
  // Of those, the files that show the picture they hold as standing:
  // a playing file's seek plays on as soon as its picture came.
  bool standsStill() const { return startPaused || ended || standing || awaitingCuedPicture_; }
  // Tells the video hand-off whether what it prerolls is a picture the file
  // stands on (FileContext::standsStill).
  void noteStanding();
  // Its running time 0 is due at clock time `baseNs` until the next seek.
  void holdBaseTime(int64_t baseNs);
  // Sends the picture where the file stands through the chain again,
  // paused (StillRedraw.cpp), once the settings changed in this dispatch
  // are all asked.
  void takeNewSettings();
  void redrawWhereItStands();
  // A timed start's cued picture came, or its time did first: it plays.
  void onCuedPicture();
  // A setting of the chain changed: a file standing still shows it on its
  // picture (StillRedraw.cpp).
  void chainChanged();
  // A flushing seek kept inside the trim points; false when the demuxer
  // refused it.
  bool seekTo(int64_t positionNs);
  // A seek of the file's pipeline between two times of the file's own
  // (stop -1: to its end).
  bool seekStream(GstSeekFlags flags, int64_t startNs, int64_t stopNs);
  // Lets the pipeline take a new base time again after playAt held one.
  void releaseBaseTime();
  // Sets the whole pipeline's state; nothing without one, or while a change
  // of it is under way (settlePlayback sets it then).
  void setPipelineState(GstState state);

  void runFailurePath(const std::string& message);
  // Posts `call` to the main loop, where it runs only while the pipeline
  // lives and has not been stopped. Callable from any thread: it reads
  // nothing of the pipeline until the job runs.
  static void postEvent(InputPipeline* self, std::weak_ptr<bool> alive,
                        std::function<void(Events& events)> call);
  void startNetworkTick();
  void removeNetworkTick();
  void stopMirror();
  void stopHeads();
  // What every stop does before the pipeline goes to NULL.
  void prepareStop();

  // Raised by every seek: a timed start's play planned before it is called
  // off.
  uint64_t seeks_ = 0;
  // A timed start, paused until its cued picture came (FileCue.h), and
  // its time (epoch ms).
  bool awaitingCuedPicture_ = false;
  // A playing file's seek, paused until its picture came: played at once,
  // its clock ran while the decoder found that picture, which then came
  // late with the next one right behind it, and the next never showed.
  bool awaitingSoughtPicture_ = false;
  std::optional<double> cuedAtMs_;
  bool redrawPosted_ = false;

  // The crop the fit last scaled (frame size, then the crop in effect), the
  // size it leaves the chain at, and the sizes it left it at before for that
  // crop; at most a few.
  std::array<int32_t, 6> fitCrop_{};
  std::pair<int32_t, int32_t> fitted_{0, 0};
  std::vector<std::pair<int32_t, int32_t>> earlierFits_;
  std::vector<std::pair<int32_t, int32_t>> cropSizes_;  // fitted_, then earlierFits_
  std::vector<std::pair<int32_t, int32_t>> turnedSizes_;

  const GStreamerRuntime& runtime_;
  VideoSurfaceManager& surfaces_;
  Events events_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tolvan

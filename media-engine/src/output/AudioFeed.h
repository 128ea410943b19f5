// One audio feed: the program mix sent to the app as raw sound over a local
// TCP connection. The feed connects to the app's port, writes the token and
// a newline, then interleaved S16LE frames at the rate and channel count the
// app asked for, with no header, framing or end marker; it never reads.
//
// The program tap's buffers enter the feed's own pipeline through an appsrc,
// which stamps them on arrival; a leaky 500 ms queue and a dropping appsink
// make a slow app lose the oldest sound instead of holding the mix back. The
// appsink's handler writes each sample in full, blocking at most GIO's 5 s
// socket time-out, on the feed pipeline's own streaming thread.
//
//   gst-launch-1.0 audiotestsrc is-live=true ! audio/x-raw,format=F32LE,rate=48000,channels=2 !
//     queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=500000000 !
//     audioconvert ! audioresample !
//     audio/x-raw,format=S16LE,rate=24000,channels=1,layout=interleaved !
//     tcpclientsink host=127.0.0.1 port=PORT
//
// A failing feed never destroys itself: it reports once through `onStopped`
// on the main loop, and its owner removes it in a later main-loop turn.
//
// Main loop, except `push` (the program pipeline's streaming thread, inside
// the tap's delivery) and the appsink's handler (the feed pipeline's
// streaming thread).
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Json.h"
#include "gst/ManagedPipeline.h"
#include "gst/MediaTap.h"

namespace tolvan {

// What the app asked for; the request handler checks the bounds.
struct AudioFeedSpec {
  uint16_t port = 0;
  std::string token;
  int32_t rate = 24000;
  int32_t channels = 1;
};

class AudioFeed {
 public:
  using CallbacksFactory = std::function<ManagedPipeline::Callbacks(const std::string& pipelineId)>;
  using StoppedCallback = std::function<void(const std::string& reason)>;

  // The pipeline's id is this prefix and the feed id; its kind is the
  // prefix without the dash.
  static constexpr const char* kPipelinePrefix = "audiofeed-";
  static constexpr const char* kPipelineKind = "audiofeed";
  static constexpr const char* kStopReason = "audio feed stopped";

  AudioFeed(std::string feedId, AudioFeedSpec spec, std::shared_ptr<MediaTap> programTap,
            CallbacksFactory callbacksFor, StoppedCallback onStopped);
  ~AudioFeed();
  AudioFeed(const AudioFeed&) = delete;
  AudioFeed& operator=(const AudioFeed&) = delete;

  // Connects, builds and starts the pipeline and subscribes to the tap;
  // false with `error` saying why (nothing is left running then). Blocks for
  // at most the socket time-out while it connects.
  bool start(std::string& error);
  // With `wait` the pipeline is stopped before it is released (at most 3 s);
  // otherwise it is released to stop in the background.
  void stop(bool wait);
  // The tap consumer: hands a copy of the buffer to the feed's appsrc, which
  // stamps it on arrival. Never waits for the app.
  void push(GstBuffer* buffer, GstCaps* caps);
  // {"feedId", "rate", "channels", "bytes", "broken"}
  Json describe() const;

  const std::string& id() const { return feedId_; }
  const AudioFeedSpec& spec() const { return spec_; }
  ManagedPipeline* pipeline() const { return pipeline_.get(); }

 private:
  // What the feed pipeline's streaming thread and the tap's thread share
  // with the main loop. Held by the appsink's handler as well, so that a
  // pipeline still stopping in the background never reaches a destroyed
  // feed.
  struct Shared {
    ~Shared();
    std::mutex mutex;  // guards the next four
    GstElement* appsrc = nullptr;  // held
    GstCaps* lastCaps = nullptr;   // held
    bool running = false;
    GSocketConnection* connection = nullptr;  // held
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> broken{false};
    // The one report of a failed write, posted to the main loop.
    std::function<void(const std::string& reason)> reportFailure;
  };

  // Calls `onStopped` with the reason on the main loop while the feed is
  // alive.
  static void postStopped(AudioFeed* feed, std::weak_ptr<bool> alive, std::string reason);
  bool connect(std::string& error);
  bool build(PipelineError& error);
  static GstFlowReturn onSample(GstElement* appsink, gpointer shared);
  static void releaseShared(gpointer shared, GClosure*);

  const std::string feedId_;
  const AudioFeedSpec spec_;
  std::shared_ptr<MediaTap> programTap_;
  CallbacksFactory callbacksFor_;
  StoppedCallback onStopped_;
  std::unique_ptr<ManagedPipeline> pipeline_;
  int subscription_ = 0;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

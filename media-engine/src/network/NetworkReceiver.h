// Watches one SRT network input: who is connected, whether pictures arrive,
// which frames were lost on the way, how long each stage from the sender's
// camera to the hand-off takes, and when the sender should be asked for a
// keyframe. It is fed by the SRT source's signals and by buffer probes at
// four points of the head (received, parsed, decoded, delivered), decides
// every 100 ms on the main loop (`tick`) and adds "network" and "timing" to
// the pipeline's statistics once a second (`addStats`).
//
// Owned by shared pointer: every signal handler and probe it installs holds
// it until the element or pad lets go. The SRT signals arrive on the
// source's thread and the probes on streaming threads; they touch only
// atomics and, briefly and without allocating, the records under `mutex_`.
// `tick`, `addStats` and the events run on the main loop.
#pragma once

#include <gio/gio.h>
#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "network/NetworkConfig.h"

namespace tolvan {

class NetworkReceiver : public std::enable_shared_from_this<NetworkReceiver> {
 public:
  // Called on the main loop from `tick` and `addStats`; the input pipeline
  // posts each on to its own events.
  struct Events {
    std::function<void(bool present)> onConnected;
    std::function<void()> onSignalLost;
    std::function<void(const std::string& reason)> onKeyframeRequest;  // "connected" or "gap"
  };

  // A series of milliseconds, capped so that a stalled statistics timer
  // cannot grow it without bound. Room for every sample is reserved up
  // front: adding never allocates.
  class Samples {
   public:
    static constexpr std::size_t kCapacity = 4096;

    Samples() { values_.reserve(kCapacity); }
    void add(double ms) {
      if (values_.size() < kCapacity) values_.push_back(ms);
    }
    std::size_t size() const { return values_.size(); }
    void swap(Samples& other) noexcept { values_.swap(other.values_); }
    // {"avg", "p95", "max", "n"} (null when empty); the series is emptied.
    Json summary();

   private:
    std::vector<double> values_;
  };

  // Time comes from `clock` (the system clock when null); tests give a test
  // clock.
  explicit NetworkReceiver(NetworkConfig config, GstClock* clock = nullptr);
  ~NetworkReceiver();
  NetworkReceiver(const NetworkReceiver&) = delete;
  NetworkReceiver& operator=(const NetworkReceiver&) = delete;

  // Hooks; each needs the receiver to be owned by a shared pointer already.
  void attachSource(GstElement* srtSource);
  void watchOverrun(GstElement* queue);
  void watchParsed(GstPad* pad);     // access units leaving the parser
  void watchDecoded(GstPad* pad);    // decoded frames entering the chain
  void watchDelivered(GstPad* pad);  // frames leaving the processing chain

  // Set before the first tick, on the main loop.
  void setEvents(Events events) { events_ = std::move(events); }
  void countDecodeWarning() { decodeWarnings_.fetch_add(1); }
  void tick();
  void addStats(Json& record);

  const NetworkConfig config;
  // Engine clock minus sender clock; the input pipeline stores a new one.
  std::atomic<int64_t> clockOffsetNs;

 private:
  // One access unit from the parser to the hand-off.
  struct FrameRecord {
    GstClockTime pts = 0;
    bool timed = false;  // the timing SEI was found
    uint32_t sequence = 0;
    uint64_t captureNs = 0;  // sender clock
    uint64_t sendNs = 0;     // sender clock
    int64_t arrivalNs = 0;
    int64_t decodedNs = 0;  // 0: not decoded yet
  };

  // The frames in flight, oldest first, in fixed storage.
  class FrameRecords {
   public:
    static constexpr std::size_t kCapacity = 120;

    std::size_t size() const { return count_; }
    FrameRecord& at(std::size_t index) { return slots_[(first_ + index) % kCapacity]; }
    void clear() { first_ = count_ = 0; }
    void dropOldest() {
      first_ = (first_ + 1) % kCapacity;
      --count_;
    }
    // Drops the oldest when full.
    void append(const FrameRecord& record);
    void remove(std::size_t index);

   private:
    std::array<FrameRecord, kCapacity> slots_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
  };

  enum Series { kEncode, kTransport, kDecode, kHandoff, kTotal, kSeriesCount };
  enum class Watch { kReceived, kParsed, kDecoded, kDelivered };

  int64_t now() const;
  void addProbe(GstPad* pad, Watch watch);
  static GstPadProbeReturn onProbe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  void onCallerAdded(GSocketAddress* address);
  void onCallerRemoved();
  void onParsed(GstBuffer* buffer);
  void onDecoded(GstBuffer* buffer);
  void onDelivered(GstBuffer* buffer);
  void requestKeyframe(const std::string& reason);
  void addSrtFigures(GstElement* source, Json& network);
  // What a signal handler or probe holds: the receiver, by shared pointer,
  // freed when the element or pad lets go. Null when the receiver is not
  // owned by a shared pointer.
  struct Hold;
  Hold* hold(Watch watch);

  const std::string name_;  // for log lines
  GstClock* clock_;         // owned reference
  // Weak: the source's signal handlers hold the receiver, so a strong
  // reference here would keep both alive for ever.
  GWeakRef source_;
  Events events_;

  std::atomic<int32_t> callersNow_{0};
  std::atomic<int32_t> connections_{0};
  std::atomic<int32_t> rejected_{0};
  std::atomic<bool> callerAdded_{false};
  std::atomic<bool> callerRemoved_{false};
  std::atomic<bool> gapWanted_{false};
  std::atomic<int64_t> lastDecodedNs_{0};    // 0: never
  std::atomic<int64_t> lastReceivedNs_{0};   // 0: never
  std::atomic<int64_t> lastConnectedNs_{0};  // 0: never
  std::atomic<int64_t> framesDecoded_{0};
  std::atomic<int64_t> sequenceGaps_{0};
  std::atomic<int64_t> framesWithoutTiming_{0};
  std::atomic<int64_t> decodeWarnings_{0};
  std::atomic<int64_t> overruns_{0};

  std::mutex mutex_;  // guards the members up to the next blank line
  std::string peer_;
  FrameRecords records_;
  std::optional<uint32_t> lastSequence_;
  std::array<Samples, kSeriesCount> series_;

  // Main loop only.
  std::array<Samples, kSeriesCount> spareSeries_;  // swapped in by addStats
  bool signalReported_ = false;
  bool connectedOnce_ = false;
  bool lostReported_ = false;
  std::optional<int64_t> lastKeyframeRequestNs_;
  // SRT totals of the previous statistics record; -1: none.
  std::array<int64_t, 4> previousTotals_ = {-1, -1, -1, -1};
};

}  // namespace tolvan

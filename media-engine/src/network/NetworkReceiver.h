// Watches one SRT network input: who is connected, whether pictures arrive,
// and when the sender should be asked for a keyframe. Owned by shared
// pointer; the input pipeline sets its events when it starts and ticks it
// every 100 ms on the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "network/NetworkConfig.h"

namespace tolvan {

class NetworkReceiver {
 public:
  // Called from the source's and the streaming threads; the input pipeline
  // posts each to the main loop.
  struct Events {
    std::function<void(bool present)> onConnected;
    std::function<void()> onSignalLost;
    std::function<void(const std::string& reason)> onKeyframeRequest;  // "connected" or "gap"
  };

  explicit NetworkReceiver(NetworkConfig config)
      : config(std::move(config)), clockOffsetNs(this->config.clockOffsetNs) {}
  NetworkReceiver(const NetworkReceiver&) = delete;
  NetworkReceiver& operator=(const NetworkReceiver&) = delete;

  void setEvents(Events events) { events_ = std::move(events); }
  void countDecodeWarning() { decodeWarnings.fetch_add(1); }
  // The connection and signal decisions come with the SRT head; no head
  // makes a receiver yet, so there is nothing to decide.
  void tick() {}

  const NetworkConfig config;
  std::atomic<int64_t> clockOffsetNs;
  std::atomic<int64_t> decodeWarnings{0};

 private:
  Events events_;
};

}  // namespace tolvan

// The audio feeds of the engine, by feed id: starting a feed (or restarting
// it under its id), removing it on request or after its own failure, and
// holding the mixer's keep-alive key "audio-feeds" exactly while a feed
// exists, so that the program mix runs even without sources.
//
// A failed feed reports through its `onStopped`: a warning, then its removal
// in a later main-loop turn, applied only while the id still holds the same
// generation (a count of `set` calls), so that a feed replaced meanwhile is
// never removed by its predecessor's failure.
//
// Main loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/Json.h"
#include "output/AudioFeed.h"

namespace tolvan {

class AudioMixer;

class AudioFeeds {
 public:
  static constexpr const char* kKeepAliveKey = "audio-feeds";

  AudioFeeds(AudioMixer& mixer, AudioFeed::CallbacksFactory callbacksFor);
  // Every feed is stopped, each waited for.
  ~AudioFeeds();
  AudioFeeds(const AudioFeeds&) = delete;
  AudioFeeds& operator=(const AudioFeeds&) = delete;

  // Stops a feed of that id, then starts the new one; false with `error`
  // from its start, and then no feed is left under the id.
  bool set(const std::string& feedId, const AudioFeedSpec& spec, std::string& error);
  // False for an unknown id.
  bool remove(const std::string& feedId);
  // At shutdown: every feed stopped and waited for, then forgotten; the
  // keep-alive key is left as it is.
  void stopAll();
  // The feeds' descriptions in byte order of their ids.
  Json describe() const;
  // The keep-alive key held exactly while a feed exists.
  void holdMixer();

  const AudioFeed* find(const std::string& feedId) const;

 private:
  void onStopped(const std::string& feedId, uint64_t generation, const std::string& reason);

  AudioMixer& mixer_;
  AudioFeed::CallbacksFactory callbacksFor_;
  std::map<std::string, std::unique_ptr<AudioFeed>> feeds_;
  std::map<std::string, uint64_t> generations_;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

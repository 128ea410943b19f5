/*
 * Keeps one running feed per id, and ties the mixer's keep-alive to whether the map is empty.
 * `set` and `remove` stop the old feed in the background, while `stopAll` and the destructor wait
 * for each one. A failure comes back through the callback given at construction, which carries the
 * generation of its feed so that `onStopped` can tell whether that feed still holds the id.
 */
#include "output/AudioFeeds.h"

#include <utility>

#include "audio/AudioMixer.h"
#include "core/Log.h"
#include "core/MainLoop.h"

namespace tolvan {

AudioFeeds::AudioFeeds(AudioMixer& mixer, AudioFeed::CallbacksFactory callbacksFor)
    : mixer_(mixer), callbacksFor_(std::move(callbacksFor)) {}

AudioFeeds::~AudioFeeds() {
  *alive_ = false;
  for (auto& [id, feed] : feeds_) feed->stop(true);
  feeds_.clear();
  generations_.clear();
}

bool AudioFeeds::set(const std::string& feedId, const AudioFeedSpec& spec, std::string& error) {
  if (const auto old = feeds_.find(feedId); old != feeds_.end()) {
    old->second->stop(false);
    feeds_.erase(old);
  }
  // Held before the start, so the mix never retires between the old feed
  // and the new one.
  mixer_.setKeepAlive(kKeepAliveKey, true);
  // Counted up even if the start fails, so a number never comes back: if feed "a" fails as 1 and
  // is set again as 2, the removal posted for 1 finds 2 and does nothing.
  const uint64_t generation = ++generation_;
  auto feed = std::make_unique<AudioFeed>(
      feedId, spec, mixer_.programTap(), callbacksFor_,
      [this, alive = std::weak_ptr<bool>(alive_), feedId, generation](const std::string& reason) {
        const auto held = alive.lock();
        if (held && *held) onStopped(feedId, generation, reason);
      });
  if (feed->start(error)) {
    feeds_[feedId] = std::move(feed);
    generations_[feedId] = generation;
    return true;
  }
  generations_.erase(feedId);
  // Other feeds may still need the mix, so the key falls only if none is left.
  mixer_.setKeepAlive(kKeepAliveKey, !feeds_.empty());
  return false;
}

void AudioFeeds::onStopped(const std::string& feedId, uint64_t generation,
                           const std::string& reason) {
  log::warning(Subsystem::ENGINE, "Audio feed " + feedId + " stopped: " + reason);
  // Posted because this runs inside the feed's own callback, which `remove` would destroy while it
  // is running.
  postToMainLoop([this, alive = std::weak_ptr<bool>(alive_), feedId, generation] {
    const auto held = alive.lock();
    if (!held || !*held) return;
    const auto it = generations_.find(feedId);
    if (it != generations_.end() && it->second == generation) remove(feedId);
  });
}

bool AudioFeeds::remove(const std::string& feedId) {
  const auto it = feeds_.find(feedId);
  if (it == feeds_.end()) return false;
  it->second->stop(false);
  feeds_.erase(it);
  generations_.erase(feedId);
  holdMixer();
  return true;
}

void AudioFeeds::stopAll() {
  for (auto& [id, feed] : feeds_) feed->stop(true);
  feeds_.clear();
  generations_.clear();
}

Json AudioFeeds::describe() const {
  Json feeds = Json::array();
  for (const auto& [id, feed] : feeds_) feeds.push_back(feed->describe());
  return feeds;
}

void AudioFeeds::holdMixer() { mixer_.setKeepAlive(kKeepAliveKey, !feeds_.empty()); }

const AudioFeed* AudioFeeds::find(const std::string& feedId) const {
  const auto it = feeds_.find(feedId);
  return it == feeds_.end() ? nullptr : it->second.get();
}

}  // namespace tolvan

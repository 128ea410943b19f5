// An audio mixer in this test process with the runtime's event sink and
// pipeline-callbacks factory replaced by recorders, and a watcher of what a
// mix's tap delivers.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioMixer.h"
#include "core/MainLoop.h"
#include "support/CallbackRecorder.h"
#include "support/GStreamerEnvironment.h"
#include "support/MainLoopPump.h"
#include "support/MixerAccess.h"

namespace tolvan::test {

// One millisecond in nanoseconds, the unit of GStreamer clock times.
inline constexpr uint64_t kMs = 1'000'000;

// The callbacks given to the mixer capture `this`, so a harness has to stay where it was built for
// as long as its mixer lives.
struct MixerHarness {
  MixerHarness() {
    // A recorder comes into being when its id is first asked for. A std::map never moves its
    // entries, so a recorder keeps its address when further ids are added.
    mixer = std::make_unique<AudioMixer>(
        gstreamer(),
        [this](const char* event, Json data) { events.emplace_back(event, std::move(data)); },
        [this](const std::string& id) { return recorders[id].callbacks(); });
  }
  ~MixerHarness() {
    // The mixer goes while `events` and `recorders` still exist, because its callbacks write into
    // them; leaving it to the member destructors would skip the settling that follows.
    mixer.reset();
    settleTeardowns();
  }

  std::vector<Json> eventsNamed(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& [event, data] : events) {
      if (event == name) found.push_back(data);
    }
    return found;
  }
  ManagedPipeline* program() { return MixerAccess::program(*mixer); }
  bool running() { return MixerAccess::running(*mixer); }
  bool waitRunning() {
    // `running()` is asked first, so `program()` is dereferenced only once the mixer says it runs.
    return pumpUntil([this] {
      return running() && program()->state == PipelineState::PLAYING;
    });
  }
  // Whether the program pipeline ever stopped with this reason.
  bool stoppedWith(const std::string& reason) {
    // This searches the recorded history, not the present state. Without any recorder for the id,
    // the lookup adds an empty one and the answer is false.
    const auto& transitions = recorders[AudioMixer::kPipelineId].transitions;
    return std::any_of(transitions.begin(), transitions.end(), [&](const auto& t) {
      return t.state == PipelineState::STOPPING && t.reason == reason;
    });
  }

  std::map<std::string, CallbackRecorder> recorders;
  std::vector<std::pair<std::string, Json>> events;
  std::unique_ptr<AudioMixer> mixer;
};

// Everything a tap delivered: the buffers' sizes and clock times, the caps
// and the loudest sample.
class AudioTapWatch {
 public:
  explicit AudioTapWatch(std::shared_ptr<MediaTap> tap) : tap_(std::move(tap)) {
    // Subscribing comes last: the default initialisers of the members have run by the time the
    // constructor body starts, so a buffer may arrive at once.
    id_ = tap_->subscribe(
        [this](GstBuffer* buffer, GstCaps* caps, uint64_t clockTime) {
          std::lock_guard<std::mutex> lock(mutex_);
          // Only the latest caps are kept. gst_caps_replace takes a reference to the new ones and
          // drops the old, and equal caps leave the held ones alone.
          if (!caps_ || !gst_caps_is_equal(caps_, caps)) gst_caps_replace(&caps_, caps);
          GstMapInfo map;
          if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            const auto* samples = reinterpret_cast<const float*>(map.data);
            // The bytes are read as 32-bit floats whatever the caps say: 3840 bytes make 960
            // samples, over all channels together.
            for (std::size_t i = 0; i < map.size / sizeof(float); ++i) {
              // The absolute value lets negative swings count, so -0.8 raises a peak of 0.5 to
              // 0.8.
              peak_ = std::max(peak_, std::fabs(samples[i]));
            }
            sizes_.push_back(map.size);
            gst_buffer_unmap(buffer, &map);
          }
          // The time is noted even if the mapping failed, so `times_` can be longer than `sizes_`;
          // `buffers()` counts the times.
          times_.push_back(clockTime);
        },
        false);
  }
  ~AudioTapWatch() {
    // The subscription ends before the caps are released, since its callback compares against
    // them.
    tap_->unsubscribe(id_);
    if (caps_) gst_caps_unref(caps_);
  }
  std::size_t buffers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<uint64_t> times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  float peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  bool capsAre(const char* text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    GstCaps* expected = gst_caps_from_string(text);
    // This is false until a first buffer has brought caps, and equality is strict: a text that
    // leaves out a field does not match.
    const bool equal = caps_ && gst_caps_is_equal(caps_, expected);
    gst_caps_unref(expected);
    return equal;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caps survive a reset, so `capsAre()` still answers for the stream seen before it.
    times_.clear();
    sizes_.clear();
    peak_ = 0.0f;
  }

 private:
  std::shared_ptr<MediaTap> tap_;
  int id_ = 0;
  // Guards every member below it; mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  GstCaps* caps_ = nullptr;
  std::vector<uint64_t> times_;
  std::vector<std::size_t> sizes_;
  float peak_ = 0.0f;
};

// Runs every main-loop job posted before this call.
inline void flushMainLoop() {
  bool done = false;
  // The marker job is queued behind the earlier ones, so once it has run they have run as well.
  postToMainLoop([&done] { done = true; });
  // ASSERT_TRUE needs a void function, and on a timeout it leaves only this helper; the calling
  // test goes on.
  ASSERT_TRUE(pumpUntil([&] { return done; }));
}

// An element's sink pads, counted under its lock: a mixer releases its pads
// on its own thread.
inline guint sinkPads(GstElement* element) {
  GST_OBJECT_LOCK(element);
  const guint count = element->numsinkpads;
  GST_OBJECT_UNLOCK(element);
  return count;
}

// The number of elements of a bin whose name starts with `prefix`.
inline int elementsNamed(GstElement* bin, const std::string& prefix) {
  int count = 0;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK: {
        const char* name = GST_OBJECT_NAME(g_value_get_object(&item));
        // rfind from position 0 can match only at the start, so "mix-1" also counts "mix-10".
        if (name && std::string(name).rfind(prefix, 0) == 0) ++count;
        // Drops the reference to this element but keeps the value's type, ready for the next
        // round.
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        // The bin changed during the walk. It starts over, and so must the count, or elements
        // already seen would be counted twice.
        gst_iterator_resync(it);
        count = 0;
        break;
      default:
        // Both the end of the list and an iterator error finish the loop.
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return count;
}

}  // namespace tolvan::test

#include "support/HeldMix.h"

#include <gst/audio/gstaudioaggregator.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tolvan::test {
namespace {

using namespace std::chrono_literals;

using MixOne = gboolean (*)(GstAudioAggregator*, GstAudioAggregatorPad*, GstBuffer*, guint,
                            GstBuffer*, guint, guint);

constexpr auto kLongestHold = 30s;

struct HoldState {
  std::mutex mutex;
  std::condition_variable changed;
  MixOne original = nullptr;  // written once, before any mixer runs
  // Every hold has a number of its own, so a pad freed after its hold ended
  // (the notification stays on it) is not taken for a later hold's pad.
  uintptr_t generation = 0;
  GstPad* pad = nullptr;  // compared only: the thread may come with it freed
  bool armed = false;
  bool held = false;
  bool go = false;
  bool removed = false;
  bool freed = false;
};

// Never destroyed: a pad may be freed, and tell us, while the process exits.
HoldState& state() {
  static auto* shared = new HoldState;
  return *shared;
}

// In place of audiomixer's own, on its streaming thread, with neither the
// mixer's nor the pad's lock held.
gboolean mixOne(GstAudioAggregator* mixer, GstAudioAggregatorPad* pad, GstBuffer* in,
                guint inOffset, GstBuffer* out, guint outOffset, guint frames) {
  HoldState& s = state();
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.armed && reinterpret_cast<GstPad*>(pad) == s.pad) {
      s.armed = false;
      s.held = true;
      s.changed.notify_all();
      s.changed.wait_for(lock, kLongestHold, [&s] { return s.go; });
      s.held = false;
      s.changed.notify_all();
    }
  }
  return s.original(mixer, pad, in, inOffset, out, outOffset, frames);
}

void onPadRemoved(GstElement*, GstPad* pad, gpointer generation) {
  HoldState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (reinterpret_cast<uintptr_t>(generation) == s.generation && pad == s.pad) s.removed = true;
}

void onFreed(gpointer generation, GObject*) {
  HoldState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (reinterpret_cast<uintptr_t>(generation) == s.generation) s.freed = true;
}

}  // namespace

void HeldMix::install() {
  HoldState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.original) return;
  GstElementFactory* factory = gst_element_factory_find("audiomixer");
  ASSERT_NE(factory, nullptr) << "no audiomixer to hold";
  auto* loaded = GST_ELEMENT_FACTORY(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)));
  gst_object_unref(factory);
  ASSERT_NE(loaded, nullptr);
  const GType type = gst_element_factory_get_element_type(loaded);
  gst_object_unref(loaded);
  // The class reference is kept: the hook stays for the process's life.
  auto* klass = static_cast<GstAudioAggregatorClass*>(g_type_class_ref(type));
  s.original = klass->aggregate_one_buffer;
  klass->aggregate_one_buffer = mixOne;
}

HeldMix::HeldMix(GstPad* pad) {
  HoldState& s = state();
  EXPECT_NE(s.original, nullptr) << "HeldMix::install() first";
  mixer_ = gst_pad_get_parent_element(pad);
  EXPECT_NE(mixer_, nullptr) << "the pad is on no mixer";
  std::lock_guard<std::mutex> lock(s.mutex);
  EXPECT_FALSE(s.armed || s.held) << "one hold at a time";
  const auto generation = reinterpret_cast<gpointer>(++s.generation);
  s.pad = pad;
  s.go = s.removed = s.freed = false;
  if (mixer_) {
    removedHandler_ =
        g_signal_connect(mixer_, "pad-removed", G_CALLBACK(onPadRemoved), generation);
  }
  g_object_weak_ref(G_OBJECT(pad), onFreed, generation);
  s.armed = s.original != nullptr;
}

HeldMix::~HeldMix() {
  letGo();
  if (mixer_) {
    g_signal_handler_disconnect(mixer_, removedHandler_);
    gst_object_unref(mixer_);
  }
}

bool HeldMix::waitHeld(std::chrono::milliseconds bound) {
  HoldState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, bound, [&s] { return s.held; });
}

void HeldMix::letGo() {
  HoldState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.armed = false;
  s.go = true;
  s.changed.notify_all();
  s.changed.wait_for(lock, kLongestHold, [&s] { return !s.held; });
}

bool HeldMix::removed() const {
  HoldState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.removed;
}

bool HeldMix::freed() const {
  HoldState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.freed;
}

}  // namespace tolvan::test

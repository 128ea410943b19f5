// The machine's devices of some classes, as GStreamer's device monitor lists
// them, at no lasting cost however often they are listed.
#pragma once

#include <gst/gst.h>

#include <initializer_list>
#include <vector>

namespace tolvan {

// Listed devices, each held by a reference that goes with the list.
class ListedDevices {
 public:
  ListedDevices() = default;
  ListedDevices(const ListedDevices&) = delete;
  ListedDevices& operator=(const ListedDevices&) = delete;
  ListedDevices(ListedDevices&& other) noexcept;
  ListedDevices& operator=(ListedDevices&& other) noexcept;
  ~ListedDevices();

  // Takes over one reference.
  void add(GstDevice* device) { devices_.push_back(device); }
  std::vector<GstDevice*>::const_iterator begin() const { return devices_.begin(); }
  std::vector<GstDevice*>::const_iterator end() const { return devices_.end(); }

 private:
  void release();
  std::vector<GstDevice*> devices_;
};

// Every device of any of `classes` ("Audio/Source", "Video/Sink", ...), in a
// device monitor's order with a filter per class: provider by provider, the
// providers of the first class in rank order, then those the later classes
// add. Devices without caps, and those of a provider another one hides, are
// left out, as the monitor leaves them out.
//
// Unlike the monitor, a provider that can watch its devices (PulseAudio's,
// Video4Linux's) is never asked for a one-off probe: it is started, read and
// stopped. PulseAudio's probe never lets go of its connection: each one keeps
// a 64 MiB shared-memory pool mapped and, when no server answers, that pool's
// descriptor and its main loop's pipe open too. Its stop gives everything
// back, and so does a start that fails. A provider that can't be started
// lists nothing and hides nothing: PulseAudio's, once it has seen ALSA
// devices on its server, would otherwise hide ALSA's own for good.
// Runs on the calling thread; blocks while the providers answer.
ListedDevices listDevices(std::initializer_list<const char*> classes);

}  // namespace tolvan

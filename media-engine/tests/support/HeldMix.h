// Holds an audiomixer's streaming thread in the middle of mixing one pad's
// buffer. GStreamer 1.22's audiomixer walks its list of sink pads under its
// own lock, but lets go of that lock, and of the pad's, while it mixes each
// pad's buffer: there its thread stands on the pad's entry in the list with
// nothing held. A pad taken out of the mixer by another thread then pulls
// that entry, and with the pad's last reference the pad itself, from under
// the thread. On a machine that moment lasts microseconds; the hold makes it
// last until the test lets go.
//
// The hold replaces the audiomixer class's per-pad mixing function for the
// whole process, passing every other pad straight through.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>

namespace tolvan::test {

class HeldMix {
 public:
  // Puts the hook in place; once per process, after gst_init and before any
  // audiomixer runs (a suite's SetUpTestSuite).
  static void install();

  // Holds the next mixing of `pad`, a sink pad of an audiomixer, until
  // letGo() or destruction; a thread held longer than 30 s goes on by
  // itself. One hold at a time.
  explicit HeldMix(GstPad* pad);
  ~HeldMix();
  HeldMix(const HeldMix&) = delete;
  HeldMix& operator=(const HeldMix&) = delete;

  // Whether the mixer's thread came to the pad within `bound`; it stays there.
  bool waitHeld(std::chrono::milliseconds bound);
  // Lets the thread mix on and waits (bounded) until it has left the hold.
  void letGo();

  // What became of the pad so far: taken out of its mixer ("pad-removed"),
  // and freed (its last reference dropped). Both are seen on the thread
  // that does them, while the pad is still whole.
  bool removed() const;
  bool freed() const;

 private:
  GstElement* mixer_ = nullptr;  // held, for the signal
  gulong removedHandler_ = 0;
};

}  // namespace tolvan::test

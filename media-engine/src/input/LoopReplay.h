// A short loop played from its kept pass (KeptPass.h) instead of its file:
// on the main loop, each kept picture goes into the frame bridge when its
// turn comes, pass after pass, and the kept sound into the audio bridge a
// little ahead of its time, stamped to follow on from the pass before. The
// file's pipeline rests meanwhile, at the end of its last pass. Each
// picture is handed over as the file's own would be, so it tells where
// the file stands too.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "input/KeptPass.h"

namespace tolvan {

class AudioBridge;
struct FileContext;
class FrameBridge;

class LoopReplay {
 public:
  // `pipeline` is the file's (its base time stamps the sound); `originNs`
  // the clock time the first replayed pass begins at; each pass lasts at
  // least `shortestNs`.
  LoopReplay(KeptPassData pass, std::shared_ptr<FrameBridge> frames,
             std::shared_ptr<AudioBridge> sound, std::shared_ptr<FileContext> context,
             GstElement* pipeline, int64_t originNs, int64_t shortestNs);
  ~LoopReplay();
  LoopReplay(const LoopReplay&) = delete;
  LoopReplay& operator=(const LoopReplay&) = delete;

  // Holds where it stands, and goes on from there.
  void pause();
  void resume();
  // Ends after the pass under way, then calls `done`.
  void finishPass(std::function<void()> done);

  // How many pictures it handed over.
  uint64_t pictures() const { return pictures_; }
  // The first picture due at or after `clockNs`: which one (counted over
  // the passes), where it lies in its pass (ns from the pass's start), and
  // when it is due (clock ns). None for a file without picture.
  struct DuePicture {
    uint64_t index;
    int64_t offsetNs;
    int64_t atNs;
  };
  std::optional<DuePicture> pictureDueFrom(int64_t clockNs) const;
  // Hands over the pictures before the `index`th and no more sound, then
  // calls `done`: the file's own pass goes on from that picture.
  void handOverUntil(uint64_t index, std::function<void()> done);

 private:
  static gboolean onTick(gpointer self);
  // Hands over what is due by now; false once it finished.
  bool tick();
  // When the `index`th of `samples`, counted over the passes, is due (clock
  // ns), and whether it is still to come.
  int64_t dueOf(uint64_t index, const std::vector<KeptSample>& samples) const;
  bool left(uint64_t index, const std::vector<KeptSample>& samples) const;
  bool picturesLeft() const;
  bool soundLeft() const;
  void schedule();
  int64_t clockNow() const;

  KeptPassData pass_;
  std::shared_ptr<FrameBridge> frames_;
  std::shared_ptr<AudioBridge> sound_;
  std::shared_ptr<FileContext> context_;
  GstElement* pipeline_;  // held
  GstClock* clock_;       // held
  int64_t lengthNs_;
  // The clock time pass 0 begins at, and the next picture and sound chunk,
  // counted over the passes.
  int64_t originNs_;
  uint64_t nextPicture_ = 0;
  uint64_t nextSound_ = 0;
  int64_t pausedAtNs_ = -1;
  std::function<void()> done_;
  uint64_t lastPass_ = UINT64_MAX;
  uint64_t pictureLimit_ = UINT64_MAX;
  bool soundEnded_ = false;
  guint timer_ = 0;
  uint64_t pictures_ = 0;
};

}  // namespace tolvan

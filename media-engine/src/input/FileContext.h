// What the streaming threads of a file or NDI input share with its pipeline:
// the decoder's branches, which streams were linked and how many ended, and
// where the picture handed over stands.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>


namespace tolvan {

class AudioBridge;

struct FileContext {
  FileContext() = default;
  ~FileContext() {
    if (join) gst_object_unref(join);
  }
  FileContext(const FileContext&) = delete;
  FileContext& operator=(const FileContext&) = delete;

  GstElement* pipeline = nullptr;  // borrowed: the bin decoded pads are linked in
  // Borrowed from the pipeline's elements: the pad decoded video links to
  // (the join's, or "video-in"'s), and the one decoded sound links to
  // (null without a sound branch).
  GstPad* videoSink = nullptr;
  GstPad* audioSink = nullptr;
  GstElement* formatFilter = nullptr; // "format"; moving-picture files only
  std::string alphaFormatCaps;
  std::atomic<bool> hasVideo{false};
  std::atomic<bool> hasAudio{false};
  std::atomic<int32_t> expectedEnds{0};
  std::atomic<int32_t> endsSeen{0};
  std::shared_ptr<AudioBridge> audioBridge;
  std::function<void()> onFirstAudio;
  // The first sound stands prerolled in its sink (a paused file): the file
  // can be sought, but nothing of it was heard; told once.
  std::function<void()> onSoundPrerolled;
  std::atomic<bool> soundPrerolled{false};
  std::atomic<bool> firstAudioSeen{false};
  std::function<void()> onAllEnded;
  // The stream time of the start of the last picture handed over (of the
  // last sound, without picture), and the latest end of a picture or sound
  // handed over; -1 until one came since the last flush (FilePosition.h).
  std::atomic<int64_t> shownNs{-1};
  std::atomic<int64_t> reachedNs{-1};
  // The stream time the file starts at: 0, but for a demuxer that stamps
  // from the transport's clock, the start of its first segment; -1 until
  // that came (FilePosition.h).
  std::atomic<bool> stampsFromTransport{false};
  std::atomic<int64_t> startNs{-1};
  // Whether what the file decodes is handed over: undecided until the first
  // sample, which opens it, unless a position was cued before that or the
  // file has an in point; then it is held until that seek flushes
  // (FileCue.h).
  std::atomic<int32_t> handOver{0};
  // Whether a timed start awaits its cued picture, and what is told when it
  // came (FileCue.h); the function only posts.
  std::atomic<int32_t> cuedPicture{0};
  std::function<void()> onCuedPicture;
  // Whether the file stands on what it prerolls (paused, ended, waiting for
  // a timed start) rather than playing on from it after a seek; the main
  // loop's, read by the video hand-off.
  std::atomic<bool> standsStill{false};
  // The join of a media file's passes ("tolvanpassjoin", PassJoin.h), a
  // reference; null for NDI and stills.
  GstElement* join = nullptr;
};

}  // namespace tolvan

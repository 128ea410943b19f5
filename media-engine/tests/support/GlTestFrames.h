// Pictures in GL memory for tests of what consumes them: a small pipeline of
// its own (so its own GL context) pulls a few frames of a test source through
// glupload and keeps them. The pipeline runs until this is destroyed, so the
// frames' context stays alive.
//
//   gst-launch-1.0 videotestsrc pattern=white num-buffers=2 !
//     video/x-raw,format=RGBA,width=320,height=180 ! glupload ! fakesink
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

namespace tolvan::test {

class GlTestFrames {
 public:
  // `source` is a source element with its properties, e.g. "videotestsrc
  // pattern=white"; `count` frames of width x height are kept.
  GlTestFrames(int width, int height, const std::string& source = "videotestsrc pattern=white",
               int count = 1);
  ~GlTestFrames();
  GlTestFrames(const GlTestFrames&) = delete;
  GlTestFrames& operator=(const GlTestFrames&) = delete;

  bool ok() const { return !samples_.empty(); }
  // Borrowed; null past the frames kept.
  GstSample* sample(size_t index = 0) const {
    return index < samples_.size() ? samples_[index] : nullptr;
  }

 private:
  GstElement* pipeline_ = nullptr;
  std::vector<GstSample*> samples_;
};

}  // namespace tolvan::test

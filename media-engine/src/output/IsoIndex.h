// What the index (the "moov" box) of an MP4 or MOV file lists, read from the
// file itself: a file whose muxer never wrote an index with a sample in it
// can't be played, finished or not.
#pragma once

#include <string>

namespace tolvan {

enum class IsoIndex {
  NONE,        // no index at all: the muxer never wrote one
  NO_SAMPLES,  // an index whose tracks list nothing
  SAMPLES,     // a track lists at least one sample
  UNKNOWN,     // unreadable, or laid out in a way this reader doesn't follow
};

// Reads only box headers and each track's sample count.
IsoIndex readIsoIndex(const std::string& path);

}  // namespace tolvan

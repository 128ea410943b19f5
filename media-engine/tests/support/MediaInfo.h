// What GStreamer's own tools read in a media file: the streams and duration
// that gst-discoverer-1.0 finds, and the picture timestamps that
// gst-launch-1.0 demuxes. Tests read recordings with these, never with the
// engine's own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Json.h"

namespace tolvan::test {

struct MediaInfo {
  bool ok = false;     // the tool read the file
  std::string output;  // what it printed, for failure messages
  double durationS = 0;
  Json container;           // caps fields, "name" included; null when none
  std::vector<Json> video;  // one object of caps fields per stream
  std::vector<Json> audio;
};

MediaInfo discover(const std::string& path);

// The presentation times of the first video track of an MP4 or MOV file in
// ns, sorted.
std::vector<uint64_t> videoTimestamps(const std::string& path);

// Pictures missing between sorted presentation times `frameNs` apart: a step
// of n frames (rounded) lacks n - 1 of them.
uint64_t missingPictures(const std::vector<uint64_t>& times, uint64_t frameNs);

}  // namespace tolvan::test

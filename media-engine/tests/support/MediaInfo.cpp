/*
 * Inspects media files by running GStreamer's command-line tools and parsing the text they print.
 * One path turns the discoverer's stream lines into JSON fields plus a duration and a verdict; the
 * other lists the picture times of a file, which can then be checked for gaps. Both tool runs are
 * given 60 seconds.
 */
#include "support/MediaInfo.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "support/RunProcess.h"

namespace tolvan::test {
namespace {

// Caps text as gst-discoverer-1.0 prints it, as JSON: numbers, booleans,
// strings and fractions ("30/1"); other values as their text.
Json capsFields(const std::string& text) {
  Json fields = Json::object();
  GstCaps* caps = gst_caps_from_string(text.c_str());
  // Text that does not parse as caps is kept whole as the name, so a test can still see what was
  // printed.
  if (!caps || gst_caps_get_size(caps) == 0) {
    if (caps) gst_caps_unref(caps);
    fields["name"] = text;
    return fields;
  }
  // Only the first structure is read; further alternatives in the caps are ignored.
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  fields["name"] = gst_structure_get_name(structure);
  for (int i = 0; i < gst_structure_n_fields(structure); ++i) {
    const char* field = gst_structure_nth_field_name(structure, static_cast<guint>(i));
    const GValue* value = gst_structure_get_value(structure, field);
    if (G_VALUE_HOLDS_INT(value)) {
      fields[field] = g_value_get_int(value);
    } else if (G_VALUE_HOLDS_UINT(value)) {
      fields[field] = g_value_get_uint(value);
    } else if (G_VALUE_HOLDS_BOOLEAN(value)) {
      fields[field] = static_cast<bool>(g_value_get_boolean(value));
    } else if (G_VALUE_HOLDS_STRING(value)) {
      fields[field] = g_value_get_string(value);
    } else if (GST_VALUE_HOLDS_FRACTION(value)) {
      fields[field] = std::to_string(gst_value_get_fraction_numerator(value)) + "/" +
                      std::to_string(gst_value_get_fraction_denominator(value));
    } else {
      gchar* serialized = gst_value_serialize(value);
      fields[field] = serialized ? serialized : "";
      g_free(serialized);
    }
  }
  gst_caps_unref(caps);
  return fields;
}

// runProcess takes a path, not a name to look up.
std::string tool(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found ? found : name;
  g_free(found);
  return path;
}

double parseClock(const std::string& text) {
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  // "0:01:02.500000000" gives 62.5. Text of another shape gives -1, which later fails the duration
  // check in discover.
  if (std::sscanf(text.c_str(), "%u:%u:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

}  // namespace

MediaInfo discover(const std::string& path) {
  // The caps are parsed here; tests that drive only the engine binary have
  // not started GStreamer themselves.
  gst_init(nullptr, nullptr);
  MediaInfo info;
  const ProcessResult result =
      runProcess({tool("gst-discoverer-1.0"), "-v", path}, {}, std::chrono::seconds(60));
  info.output = result.out + result.err;
  const std::regex stream(R"(^\s*(container|video|audio) #\d+: (.*)$)");
  const std::regex duration(R"(^\s*Duration: (\S+))");
  std::istringstream lines(result.out);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, stream)) {
      const Json fields = capsFields(match[2]);
      if (match[1] == "container") {
        // The first container line wins; later ones, such as a nested container, do not replace
        // it.
        if (info.container.is_null()) info.container = fields;
      } else if (match[1] == "video") {
        info.video.push_back(fields);
      } else {
        info.audio.push_back(fields);
      }
    } else if (std::regex_search(line, match, duration)) {
      info.durationS = parseClock(match[1]);
    }
  }
  // The error text is searched for as well as the exit status, in both output streams, so a run
  // that reports an error but exits with 0 does not pass.
  info.ok = result.status == 0 && info.durationS > 0 &&
            info.output.find("An error was encountered") == std::string::npos;
  return info;
}

std::vector<uint64_t> videoTimestamps(const std::string& path) {
  // qtdemux limits this to MP4 and MOV files. With silent=false the fakesink describes each buffer
  // in its last-message, and -v makes gst-launch print it.
  const ProcessResult result =
      runProcess({tool("gst-launch-1.0"), "-v", "filesrc", "location=" + path, "!", "qtdemux",
                  "name=d", "d.video_0", "!", "fakesink", "silent=false"},
                 {}, std::chrono::seconds(60));
  std::vector<uint64_t> times;
  const std::regex pts(R"(pts: (\d+):(\d+):(\d+)\.(\d{9}))");
  std::istringstream lines(result.out);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (line.find("last-message = chain") == std::string::npos) continue;
    if (!std::regex_search(line, match, pts)) continue;
    // Hours, minutes and seconds fold into seconds, then the nine decimals are added as
    // nanoseconds: 0:00:01.040000000 becomes 1040000000.
    const uint64_t ns =
        ((std::stoull(match[1]) * 60 + std::stoull(match[2])) * 60 + std::stoull(match[3])) *
            1000000000ULL +
        std::stoull(match[4]);
    times.push_back(ns);
  }
  // Buffers leave the demuxer in decoding order, which differs from presentation order when there
  // are B-frames; missingPictures needs ascending times.
  std::sort(times.begin(), times.end());
  return times;
}

uint64_t missingPictures(const std::vector<uint64_t>& times, uint64_t frameNs) {
  uint64_t missing = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    // Adding half a frame rounds the gap to the nearest whole number of frames, so small timestamp
    // jitter is not counted. With 40 ms frames, times of 0, 40 and 160 ms give gaps of 1 and 3
    // frames: two pictures missing. The times must ascend, as the subtraction is unsigned, and
    // frameNs must not be zero.
    const uint64_t frames = (times[i] - times[i - 1] + frameNs / 2) / frameNs;
    if (frames > 1) missing += frames - 1;
  }
  return missing;
}

}  // namespace tolvan::test

// The video encoders of GStreamer's registry that make H.264, H.265, AV1 or
// VP9, with what each accepts, in order of preference, plus the records of
// probing them.
#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _GValue GValue;

namespace tolvan {

enum class ProbeStatus : int { NOT_PROBED = 0, PENDING = 1, PASSED = 2, FAILED = 3, SKIPPED = 4 };

// "not-probed", "pending", "passed", "failed", "skipped"; a value out of range
// is "not-probed".
const char* toString(ProbeStatus status);

struct IntRange {
  int min = 0;
  int max = 0;
};

struct EncoderInfo {
  std::string element;   // factory name, unique in the catalogue
  std::string longName;  // "long-name" metadata, else the factory name
  std::string plugin;    // empty when the factory has none
  std::string codec;     // "h264", "h265", "av1" or "vp9"
  std::string api;       // media API word, or the plugin name
  bool hardware = false;
  unsigned rank = 0;
  std::vector<std::string> inputFormats;
  // "system" for system memory, else caps feature names.
  std::vector<std::string> inputMemory;
  std::optional<IntRange> width;
  std::optional<IntRange> height;
  // Set by whoever runs the probes; initial values as built.
  ProbeStatus probeStatus = ProbeStatus::NOT_PROBED;
  std::string probeReason;
  std::optional<double> probeDurationMs;
  std::optional<std::string> probeUploadElement;
};

struct ProbeOutcome {
  ProbeStatus status = ProbeStatus::FAILED;
  std::string reason;
  double durationMs = 0;
  std::optional<std::string> uploadElement;
  bool timedOut = false;
};

// Scans the registry afresh; sorted hardware first, then higher rank, then
// element name. Needs an initialised GStreamer.
std::vector<EncoderInfo> discoverEncoders();

// The fixed lookup tables; null when the table has no row.
const char* codecForCaps(const std::string& capsName);
const char* apiForPlugin(const std::string& plugin);
const char* uploaderForMemory(const std::string& memory);

namespace encoder_catalogue {

// Appends `text` unless an equal string is already there.
void addUnique(std::vector<std::string>& list, const std::string& text);
// Strings of a caps value: a string, or a (nested) GStreamer list of them;
// other types and a missing value add nothing.
void collectStrings(const GValue* value, std::vector<std::string>& list);
// Widens `range` by an int or int-range value; anything else changes nothing.
void mergeRange(const GValue* value, std::optional<IntRange>& range);

}  // namespace encoder_catalogue
}  // namespace tolvan

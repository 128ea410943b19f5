/*
 * Finds seams in sound, both in 16-bit samples taken from a connection and in float samples
 * decoded from a file. The 16-bit checks list each fault with its position, while the float checks
 * return a single worst value. Levels are compared as fractions of full scale, so the same limits
 * suit both formats.
 */
#include "support/SoundChecks.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/RunProcess.h"

namespace tolvan::test {
namespace {

constexpr double kFullScale = 32768.0;

}  // namespace

std::vector<int16_t> samplesOf(const std::string& received) {
  const size_t newline = received.find('\n');
  if (newline == std::string::npos) return {};
  // Drops an odd last byte, half a sample: 5 bytes after the newline give 4 bytes, so 2 samples.
  const size_t bytes = (received.size() - newline - 1) / 2 * 2;
  std::vector<int16_t> samples(bytes / 2);
  std::memcpy(samples.data(), received.data() + newline + 1, bytes);
  return samples;
}

std::vector<SoundFault> silences(const std::vector<int16_t>& samples, size_t from, size_t to,
                                 int64_t shortest, double quiet) {
  std::vector<SoundFault> found;
  to = std::min(to, samples.size());
  const double limit = quiet * kFullScale;
  size_t runStart = from;
  for (size_t i = from; i <= to; ++i) {
    // The end of the range counts as loud, which closes a run still open there; the test comes
    // first, so samples[to] isn't read. With `shortest` 3 and the default limit of about 164, the
    // samples 0, 0, 0, 900 give one silence at 0 of length 3.
    const bool loud = i == to || std::abs(static_cast<double>(samples[i])) > limit;
    if (!loud) continue;
    if (static_cast<int64_t>(i - runStart) >= shortest) {
      found.push_back({static_cast<int64_t>(runStart), static_cast<int64_t>(i - runStart), 0.0});
    }
    runStart = i + 1;
  }
  return found;
}

std::vector<SoundFault> jumps(const std::vector<int16_t>& samples, size_t from, size_t to,
                              double largest) {
  std::vector<SoundFault> found;
  to = std::min(to, samples.size());
  // Sample 0 has no predecessor. For a later `from`, the first step is measured against the sample
  // just before the range.
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
    // Computed in double, as a swing from -32768 to 32767 doesn't fit 16 bits; it gives nearly
    // 2.0, so a step can exceed full scale.
    const double step = std::abs(static_cast<double>(samples[i]) - samples[i - 1]) / kFullScale;
    if (step > largest) found.push_back({static_cast<int64_t>(i), 0, step});
  }
  return found;
}

// Keeps the decoded samples in a file beside the source and reads that on later calls. An existing
// file is used as it is, without a check whether the source has changed since.
std::vector<float> decodedSound(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file = fs::path(path).string() + ".decoded.f32";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // Decoded under a name with the process id and renamed when complete, so that tests running in
    // parallel don't read a half-written file.
    const fs::path staging = file.string() + ".tmp." + std::to_string(::getpid());
    // The full registry, whatever this test process points GStreamer at.
    const std::map<std::string, std::optional<std::string>> env = {
        {"GST_PLUGIN_SYSTEM_PATH_1_0", std::nullopt}, {"GST_PLUGIN_PATH_1_0", std::nullopt},
        {"GST_REGISTRY_1_0", std::nullopt}};
    const ProcessResult result = runProcess(
        {"/usr/bin/gst-launch-1.0", "-q", "uridecodebin", "uri=file://" + path, "!",
         "audioconvert", "!", "audioresample", "!",
         "audio/x-raw,format=F32LE,rate=48000,channels=1", "!", "filesink",
         "location=" + staging.string()},
        env, std::chrono::seconds(120));
    if (result.status != 0) throw std::runtime_error("couldn't decode " + path + ": " + result.err);
    fs::rename(staging, file, ec);
  }
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops any bytes beyond the last whole float.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::copy(bytes.data(), bytes.data() + samples.size() * sizeof(float),
            reinterpret_cast<char*>(samples.data()));
  return samples;
}

double largestStep(const std::vector<float>& samples) {
  double largest = 0.0;
  // Fewer than two samples have no step and give 0.
  for (size_t i = 1; i < samples.size(); ++i) {
    largest = std::max(largest, static_cast<double>(std::abs(samples[i] - samples[i - 1])));
  }
  return largest;
}

int64_t longestQuiet(const std::vector<float>& samples, double quiet) {
  int64_t longest = 0;
  int64_t run = 0;
  for (const float sample : samples) {
    // One sample beyond the limit resets the run.
    run = std::abs(static_cast<double>(sample)) > quiet ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string describe(const std::vector<SoundFault>& faults, const std::string& kind) {
  std::ostringstream text;
  text << faults.size() << " " << kind << ":";
  // Lists at most eight; the count in front covers them all. A length of 480 samples prints as 10
  // ms.
  for (size_t i = 0; i < faults.size() && i < 8; ++i) {
    text << " at sample " << faults[i].at;
    if (faults[i].length > 0) text << " for " << faults[i].length * 1000.0 / 48000 << " ms";
    if (faults[i].size > 0) text << " of " << faults[i].size;
  }
  return text.str();
}

}  // namespace tolvan::test

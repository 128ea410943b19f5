#include "support/CountedTone.h"

#include "support/BuildPaths.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tolvan::test {
namespace {

namespace fs = std::filesystem;

// Samples to the next zero crossing at a window's centre count the pitch: a
// 600 Hz tone crosses zero every 40 samples, 1200 Hz every 20.
constexpr int kWindow = 400;
constexpr int kHighCrossings = 15;  // 1200 Hz: 20 in a window; 600 Hz: 10
constexpr int kNoiseSpan = 200;
// The high pitch's part of a marked picture.
constexpr int64_t kMarkFrom = 400;
constexpr int64_t kMarkTo = 1200;

}  // namespace

double countedToneSample(int64_t index) {
  const int64_t picture = index / kToneSamplesPerPicture;
  const int64_t within = index % kToneSamplesPerPicture;
  const bool marked = picture % 30 == 0 && within >= kMarkFrom && within < kMarkTo;
  const double hz = marked ? 1200.0 : 600.0;
  return kToneAmplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(within) / kToneRate);
}

std::string countedToneRaw(int64_t samples, int64_t from) {
  const fs::path dir = fs::path(testBinaryDir()) / "media";
  const fs::path file =
      dir / ("counted-tone-" + std::to_string(from) + "-" + std::to_string(samples) + ".f32");
  std::error_code ec;
  if (fs::exists(file, ec)) return file.string();
  fs::create_directories(dir, ec);
  const fs::path staging = dir / (file.filename().string() + ".tmp." + std::to_string(::getpid()));
  {
    std::ofstream out(staging, std::ios::binary);
    for (int64_t i = from; i < from + samples; ++i) {
      const auto value = static_cast<float>(countedToneSample(i));
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
      out.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    if (!out) throw std::runtime_error("couldn't write " + staging.string());
  }
  fs::rename(staging, file, ec);
  return file.string();
}

std::vector<int64_t> highPitchStarts(const std::vector<int16_t>& samples) {
  std::vector<int64_t> starts;
  const auto size = static_cast<int64_t>(samples.size());
  if (size < kWindow) return starts;
  // Zero crossings in the window ending at each sample, kept as it slides.
  std::vector<uint8_t> crossing(samples.size(), 0);
  for (int64_t i = 1; i < size; ++i) {
    // A crossing of the tone, not of the noise in a silence.
    crossing[i] = (samples[i - 1] < 0) != (samples[i] < 0) &&
                  std::abs(samples[i] - samples[i - 1]) > kNoiseSpan;
  }
  int count = 0;
  for (int64_t i = 0; i < kWindow; ++i) count += crossing[i];
  bool high = false;
  int64_t since = 0;
  for (int64_t end = kWindow; end < size; ++end) {
    count += crossing[end] - crossing[end - kWindow];
    const bool now = count >= kHighCrossings;
    if (now && !high) since = end - kWindow;
    // Counted once it lasted a quarter of a picture: a click is no pitch.
    if (now && end - since == kToneSamplesPerPicture / 4 &&
        (starts.empty() || since - starts.back() > kToneSamplesPerPicture)) {
      starts.push_back(since);
    }
    high = now;
  }
  return starts;
}

std::vector<int64_t> highPitchEdges(const std::vector<int16_t>& samples) {
  std::vector<int64_t> edges;
  const auto size = static_cast<int64_t>(samples.size());
  // A period: 40 samples at 1200 Hz, 80 at 600 Hz.
  auto crossesUp = [&](int64_t i) { return samples[i - 1] < 0 && samples[i] >= 0; };
  for (const int64_t start : highPitchStarts(samples)) {
    // The detector's window places it up to a window early or late.
    const int64_t from = std::max<int64_t>(start - kWindow, 1);
    const int64_t to = std::min<int64_t>(start + kWindow, size - 1);
    int64_t edge = start;
    for (int64_t i = from; i < to; ++i) {
      if (!crossesUp(i)) continue;
      // The next upward crossing a high period later, twice over.
      int64_t next = i + 1;
      while (next < size && !crossesUp(next)) ++next;
      int64_t after = next + 1;
      while (after < size && !crossesUp(after)) ++after;
      if (after < size && std::abs(next - i - 40) <= 4 && std::abs(after - next - 40) <= 4) {
        edge = i;
        break;
      }
    }
    edges.push_back(edge);
  }
  return edges;
}

}  // namespace tolvan::test

#include "support/TestMedia.h"

#include "support/BuildPaths.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/CountedFrames.h"
#include "support/CountedTone.h"
#include "support/RunProcess.h"

namespace tolvan::test {

namespace fs = std::filesystem;

namespace {

// The full registry: a test process may have pointed GStreamer at a lean one.
const std::map<std::string, std::optional<std::string>> kFullRegistry = {
    {"GST_PLUGIN_SYSTEM_PATH_1_0", std::nullopt},
    {"GST_PLUGIN_SYSTEM_PATH", std::nullopt},
    {"GST_PLUGIN_PATH_1_0", std::nullopt},
    {"GST_PLUGIN_PATH", std::nullopt},
    {"GST_REGISTRY_1_0", std::nullopt},
};

std::string video(int seconds, int width, int height) {
  return "videotestsrc pattern=ball num-buffers=" + std::to_string(seconds * 30) +
         " ! video/x-raw,format=I420,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) +
         ",framerate=30/1 ! x264enc speed-preset=ultrafast key-int-max=15 ! h264parse ! queue ! mux. ";
}

// A 440 Hz tone up to `seconds`, starting `fromMs` (a multiple of 10) in.
std::string toneSource(int seconds, int fromMs) {
  // 480 samples a buffer: 100 buffers a second at 48 kHz.
  std::string source = "audiotestsrc wave=sine freq=440 volume=0.5 samplesperbuffer=480 ";
  if (fromMs > 0) source += "timestamp-offset=" + std::to_string(fromMs * 1'000'000LL) + " ";
  return source + "num-buffers=" + std::to_string(seconds * 100 - fromMs / 10) +
         " ! audio/x-raw,rate=48000,channels=2 ! audioconvert ";
}

std::string tone(int seconds, int fromMs = 0) {
  return toneSource(seconds, fromMs) + "! avenc_aac ! aacparse ! queue ! mux. ";
}

std::string opusTone(int seconds, int fromMs = 0) {
  return toneSource(seconds, fromMs) + "! opusenc ! queue ! mux. ";
}

// Writes a 90° clockwise rotation into the display matrix of the first track
// header of an MP4, as a phone does for a video recorded upright.
bool rotateFirstTrack(const fs::path& file) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  const size_t type = bytes.find("tkhd");
  if (type == std::string::npos || type < 4 || type + 5 > bytes.size()) return false;
  // After the version: 3 flag bytes, then times, track id and duration (32
  // or 64 bits by version), 8 reserved bytes, layer, group, volume and 2
  // reserved bytes.
  const size_t matrix = type + 4 + 4 + (bytes[type + 4] == 1 ? 32 : 20) + 8 + 8;
  const int32_t values[9] = {0, 0x10000, 0, -0x10000, 0, 0, 0, 0, 0x40000000};
  if (matrix + sizeof values > bytes.size()) return false;
  std::string packed;
  for (const int32_t value : values) {
    const auto word = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) packed.push_back(static_cast<char>(word >> shift));
  }
  stream.seekp(static_cast<std::streamoff>(matrix));
  stream.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  return static_cast<bool>(stream);
}

// Makes `name` with gst-launch-1.0 from `graph` (which writes to the file
// "location" names) unless it is there; built aside, finished by `finish`
// when given, and renamed into place, so parallel tests never read half a
// file.
std::string made(const std::string& name, const std::string& graph,
                 const std::function<bool(const fs::path&)>& finish = {}) {
  const fs::path dir = fs::path(testBinaryDir()) / "media";
  const fs::path file = dir / name;
  std::error_code ec;
  if (fs::exists(file, ec)) return file.string();
  fs::create_directories(dir, ec);
  const fs::path staging = dir / (name + ".tmp." + std::to_string(::getpid()));
  std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
  std::istringstream words(graph + " filesink location=" + staging.string());
  for (std::string word; words >> word;) argv.push_back(word);
  const ProcessResult result = runProcess(argv, kFullRegistry, std::chrono::seconds(120));
  if (result.status != 0 || !fs::exists(staging, ec)) {
    fs::remove(staging, ec);
    throw std::runtime_error("gst-launch-1.0 couldn't make " + name + ": " + result.err);
  }
  if (finish && !finish(staging)) {
    fs::remove(staging, ec);
    throw std::runtime_error("couldn't finish " + name);
  }
  fs::rename(staging, file, ec);
  return file.string();
}

// The raw I420 pictures numbered `from` to `from` + `frames` - 1, for the
// counted clips; written aside and renamed into place like the files.
std::string countedFramesRaw(int frames, int from = 0) {
  const fs::path dir = fs::path(testBinaryDir()) / "media";
  const std::string first = from > 0 ? std::to_string(from) + "-" : "";
  const fs::path file = dir / ("counted-" + first + std::to_string(frames) + ".i420");
  std::error_code ec;
  if (fs::exists(file, ec)) return file.string();
  fs::create_directories(dir, ec);
  const fs::path staging = dir / (file.filename().string() + ".tmp." + std::to_string(::getpid()));
  {
    std::ofstream out(staging, std::ios::binary);
    for (int n = from; n < from + frames; ++n) {
      const std::vector<uint8_t> frame = countedFrameI420(n);
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
    }
    if (!out) throw std::runtime_error("couldn't write " + staging.string());
  }
  fs::rename(staging, file, ec);
  return file.string();
}

// `frames` raw counted pictures numbered from `from`, `fps` a second.
std::string countedPictures(int frames, int fps, int from = 0) {
  return "filesrc location=" + countedFramesRaw(frames, from) +
         " ! rawvideoparse format=i420 width=" + std::to_string(kCountedWidth) +
         " height=" + std::to_string(kCountedHeight) + " framerate=" + std::to_string(fps) + "/1 ";
}

std::string countedVideo(int seconds, const std::string& encoder) {
  return countedPictures(seconds * kCountedFps, kCountedFps) + "! " + encoder + " ! queue ! mux. ";
}

// `samples` of the raw counted tone (CountedTone.h) from its sample `from`.
std::string countedToneFrom(int64_t samples, int64_t from) {
  return "filesrc location=" + countedToneRaw(samples, from) +
         " ! rawaudioparse format=pcm pcm-format=f32le sample-rate=" + std::to_string(kToneRate) +
         " num-channels=2 ! audioconvert ";
}

// The samples GStreamer's AAC encoder (FFmpeg's) puts before the sound it is
// given: its priming.
constexpr int64_t kAacPriming = 1024;

// `samples` of the counted tone, encoded by `encoder` into the muxer "mux".
// The containers here don't tell AAC's priming: the encoder is given the
// tone from as far in, so that the sound decoded keeps time with the
// pictures.
std::string countedTone(int64_t samples, const std::string& encoder) {
  const int64_t from = encoder.find("avenc_aac") != std::string::npos ? kAacPriming : 0;
  return countedToneFrom(samples, from) + "! " + encoder + " ! queue ! mux. ";
}

// The muxer and the encoders of each container's toned clips.
struct TonedFormat {
  std::string video;
  std::string sound;
  std::string mux;
};

TonedFormat tonedFormat(const std::string& container) {
  const std::string h264 = "x264enc speed-preset=ultrafast key-int-max=15 ! h264parse";
  const std::string aac = "avenc_aac ! aacparse";
  if (container == "mp4") return {h264, aac, "mp4mux name=mux !"};
  if (container == "mkv") return {h264, aac, "matroskamux name=mux !"};
  if (container == "ts") return {h264, aac, "mpegtsmux name=mux !"};
  if (container == "webm") {
    return {"vp8enc deadline=1 keyframe-max-dist=15", "opusenc", "webmmux name=mux !"};
  }
  throw std::invalid_argument("no toned clip in " + container);
}

// Sets the media time of the last entry of the sound track's edit list (the
// track whose media runs at 48 kHz) to `skip` samples and shortens the entry
// by as much: the sound begins `skip` samples into its track, as ffmpeg
// writes AAC to skip its encoder's priming.
bool skipSoundStart(const fs::path& file, uint32_t skip) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
  };
  auto put = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  const size_t movie = bytes.find("mvhd");
  if (movie == std::string::npos) return false;
  const uint32_t movieScale = word(movie + 16);
  // Each track's edit list comes before its media header.
  for (size_t list = bytes.find("elst"); list != std::string::npos;
       list = bytes.find("elst", list + 4)) {
    const size_t media = bytes.find("mdhd", list);
    if (media == std::string::npos || bytes[media + 4] != 0 || word(media + 16) != 48000) continue;
    if (bytes[list + 4] != 0) return false;  // 64-bit entries: not written here
    const uint32_t entries = word(list + 8);
    if (entries == 0) return false;
    const size_t last = list + 12 + 12 * (entries - 1);
    put(last, word(last) - static_cast<uint32_t>(uint64_t{skip} * movieScale / 48000));
    put(last + 4, skip);
    stream.seekp(0);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(stream);
  }
  return false;
}

// The big-endian 32-bit word of `bytes` at `at`, and its writing.
uint32_t wordAt(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

void putWordAt(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// skipSoundStart for an MP4 of sound alone, whose movie and track then last
// as long as its edit, as ffmpeg writes them.
bool skipSoundOnlyStart(const fs::path& file, uint32_t skip) {
  std::string bytes = fileBytes(file);
  const size_t movie = bytes.find("mvhd");
  const size_t track = bytes.find("tkhd");
  // Version 0 headers: the movie's time scale and duration, the track's
  // duration after its times, id and a reserved word.
  if (movie == std::string::npos || track == std::string::npos || bytes[movie + 4] != 0 ||
      bytes[track + 4] != 0 || bytes.find("tkhd", track + 4) != std::string::npos) {
    return false;
  }
  const uint32_t cut = static_cast<uint32_t>(uint64_t{skip} * wordAt(bytes, movie + 16) / 48000);
  putWordAt(bytes, movie + 20, wordAt(bytes, movie + 20) - cut);
  putWordAt(bytes, track + 24, wordAt(bytes, track + 24) - cut);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return skipSoundStart(file, skip);
}

// Puts a LAME tag, in an Info frame of its own, before the MP3 frames of
// `file` (`samples` of sound, MPEG-1 layer III at 48 kHz), as the lame
// program writes one and lamemp3enc doesn't. The tag tells the encoder's
// 576 samples before the sound and its padding after: mpegaudioparse then
// has the decoder drop those and its own 529, and the sound decoded is the
// tone from its sample 0 to its last. GStreamer reads nothing else of the
// tag, left 0 here.
bool tagMp3Delays(const fs::path& file, int64_t samples) {
  const std::string bytes = fileBytes(file);
  constexpr uint32_t kEncoderDelay = 576;
  constexpr int64_t kSamplesPerFrame = 1152;
  // The bit rates (kbit/s) by their index; at 48 kHz a frame has 3 bytes a
  // kbit/s.
  constexpr uint32_t kKbps[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                  112, 128, 160, 192, 224, 256, 320, 0};
  uint32_t frames = 0;
  for (size_t at = 0; at < bytes.size(); ++frames) {
    if (at + 4 > bytes.size()) return false;
    const uint32_t header = wordAt(bytes, at);
    // Sync, MPEG-1, layer III, 48 kHz.
    if ((header & 0xFFFE0C00) != 0xFFFA0400 || kKbps[header >> 12 & 0xF] == 0) return false;
    at += 3 * kKbps[header >> 12 & 0xF] + (header >> 9 & 1);
  }
  const int64_t padding = frames * kSamplesPerFrame - samples - kEncoderDelay;
  if (frames == 0 || padding < 0 || padding > 0xFFF) return false;
  // The Info frame: the first frame's header at 128 kbit/s (384 bytes) with
  // neither padding nor CRC, its side information left silent.
  std::string info(384, '\0');
  const uint32_t header = (wordAt(bytes, 0) & ~0xF200u) | 0x19000u;
  putWordAt(info, 0, header);
  const size_t tag = 4 + ((header >> 6 & 3) == 3 ? 17 : 32);  // after the side information
  info.replace(tag, 4, "Info");
  putWordAt(info, tag + 4, 0x3);  // the frames and the bytes are told
  putWordAt(info, tag + 8, frames);
  putWordAt(info, tag + 12, static_cast<uint32_t>(info.size() + bytes.size()));
  const size_t lame = tag + 16;
  info.replace(lame, 9, "LAME3.100");
  // 12 bits each, 21 bytes into the tag.
  info[lame + 21] = static_cast<char>(kEncoderDelay >> 4);
  info[lame + 22] = static_cast<char>((kEncoderDelay & 0xF) << 4 | padding >> 8);
  info[lame + 23] = static_cast<char>(padding & 0xFF);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(info.data(), static_cast<std::streamsize>(info.size()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// How far behind the other stream the late stream of a late clip starts.
constexpr int64_t kLateNs = 500'000'000;

// An aggregator (audiomixer, compositor) named "late" whose one input, its
// pad offset by kLateNs, makes its output begin that late: it sends from
// its first input on (start-time-selection=first). Neither the raw parsers
// nor identity shift a stream's times. mp4mux writes the empty edit before
// a stream that starts late itself.
std::string lateBy(const std::string& aggregator) {
  return aggregator + " name=late start-time-selection=first sink_0::offset=" +
         std::to_string(kLateNs) + " ! ";
}

}  // namespace

std::string clipMp4() { return made("a.mp4", video(3, 320, 240) + tone(3) + "mp4mux name=mux !"); }

std::string stillPng() {
  return made("still.png",
              "videotestsrc num-buffers=1 ! video/x-raw,width=320,height=240 ! pngenc !");
}

std::string alphaPng() {
  return made("alpha.png",
              "videotestsrc num-buffers=1 pattern=ball background-color=0x00000000 "
              "! video/x-raw,format=RGBA,width=320,height=240 ! pngenc !");
}

std::string markerPng() {
  return made("marker.png",
              "videotestsrc num-buffers=1 pattern=blue ! video/x-raw,width=80,height=180 ! c.sink_0 "
              "videotestsrc num-buffers=1 pattern=red ! video/x-raw,width=80,height=90 ! c.sink_1 "
              "compositor name=c background=white sink_0::xpos=0 sink_1::xpos=80 "
              "! video/x-raw,format=RGB,width=320,height=180 ! videoconvert ! pngenc !");
}

std::string greyPng() {
  return made("grey.png",
              "videotestsrc num-buffers=1 pattern=solid-color foreground-color=0xff606060 "
              "! video/x-raw,format=RGB,width=320,height=180 ! pngenc !");
}

std::string alphaMov() {
  return made("alpha.mov",
              "videotestsrc pattern=ball num-buffers=30 "
              "! video/x-raw,format=RGBA,width=160,height=120,framerate=30/1 "
              "! pngenc snapshot=false ! qtmux !");
}

std::string toneMka() { return made("tone.mka", tone(3) + "matroskamux name=mux !"); }

std::string shortSoundMp4() {
  return made("short-sound.mp4", video(2, 320, 240) + tone(1) + "mp4mux name=mux !");
}

std::string silentMp4() { return made("silent.mp4", video(2, 320, 240) + "mp4mux name=mux !"); }

std::string textNamedMp4() {
  const fs::path dir = fs::path(testBinaryDir()) / "media";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / "x.mp4";
  if (!fs::exists(file, ec)) {
    const fs::path staging = dir / ("x.mp4.tmp." + std::to_string(::getpid()));
    std::ofstream(staging) << "This is not a film, only words.\n";
    fs::rename(staging, file, ec);
  }
  return file.string();
}

std::string clipTs() { return made("a.ts", video(3, 320, 240) + tone(3) + "mpegtsmux name=mux !"); }

std::string clipMkv() {
  return made("a.mkv", video(3, 320, 240) + tone(3) + "matroskamux name=mux !");
}

std::string halfMkv() {
  const fs::path whole = clipMkv();
  const fs::path file = whole.parent_path() / "half.mkv";
  std::error_code ec;
  if (fs::exists(file, ec)) return file.string();
  const fs::path staging = whole.parent_path() / ("half.mkv.tmp." + std::to_string(::getpid()));
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(staging, std::ios::binary).write(bytes.data(),
                                                 static_cast<std::streamsize>(bytes.size() / 2));
  fs::rename(staging, file, ec);
  return file.string();
}

std::string clipWebm() {
  return made("a.webm",
              "videotestsrc pattern=ball num-buffers=90 "
              "! video/x-raw,format=I420,width=320,height=240,framerate=30/1 "
              "! vp8enc deadline=1 keyframe-max-dist=15 ! queue ! mux. " +
                  opusTone(3) + "webmmux name=mux !");
}

std::string rotatedMarkerMp4() {
  return made("rotated-marker.mp4",
              "videotestsrc pattern=black num-buffers=30 "
              "! video/x-raw,width=1920,height=1080,framerate=30/1 ! c. "
              "videotestsrc pattern=white num-buffers=30 "
              "! video/x-raw,width=200,height=200,framerate=30/1 ! c. "
              "compositor name=c sink_1::xpos=0 sink_1::ypos=880 "
              "! video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 "
              "! x264enc speed-preset=ultrafast key-int-max=15 ! h264parse ! mp4mux !",
              rotateFirstTrack);
}

std::string countedClip(const std::string& container) {
  constexpr int kSeconds = 6;
  constexpr int kSoundFromMs = 500;
  const std::string h264 = "x264enc speed-preset=ultrafast key-int-max=15 ! h264parse";
  const std::string pictures = countedVideo(kSeconds, h264);
  if (container == "mp4") {
    return made("counted.mp4", pictures + tone(kSeconds, kSoundFromMs) + "mp4mux name=mux !");
  }
  if (container == "mkv") {
    return made("counted.mkv",
                pictures + tone(kSeconds, kSoundFromMs) + "matroskamux name=mux !");
  }
  if (container == "webm") {
    return made("counted.webm", countedVideo(kSeconds, "vp8enc deadline=1 keyframe-max-dist=15") +
                                    opusTone(kSeconds, kSoundFromMs) + "webmmux name=mux !");
  }
  if (container == "ts") {
    // mpegtsmux stamps from 125 ms on: the demuxer's first picture stands there.
    return made("counted.ts", pictures + tone(kSeconds, kSoundFromMs) + "mpegtsmux name=mux !");
  }
  throw std::invalid_argument("no counted clip in " + container);
}

std::string tonedCountedClip(const std::string& container) {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat(container);
  return made("toned." + container, countedVideo(kSeconds, format.video) +
                                        countedTone(int64_t{kSeconds} * kToneRate, format.sound) +
                                        format.mux);
}

std::string tonedCountedClipSkippingSound() {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat("mp4");
  return made("toned-skipping.mp4",
              countedVideo(kSeconds, format.video) +
                  countedTone(int64_t{kSeconds} * kToneRate, format.sound) + format.mux,
              [](const fs::path& file) { return skipSoundStart(file, 1024); });
}

std::string soundPastPicturesClip(const std::string& container) {
  constexpr int kSeconds = 3;
  constexpr int64_t kPastMs = 25;
  const TonedFormat format = tonedFormat(container);
  return made("sound-past." + container,
              countedVideo(kSeconds, format.video) +
                  countedTone((kSeconds * 1000 + kPastMs) * kToneRate / 1000, format.sound) +
                  format.mux);
}

std::string onePictureTonedClip(const std::string& container, int soundMs) {
  const TonedFormat format = tonedFormat(container);
  const std::string picture = "filesrc location=" + countedFramesRaw(1) +
                              " ! rawvideoparse format=i420 width=" +
                              std::to_string(kCountedWidth) + " height=" +
                              std::to_string(kCountedHeight) + " framerate=" +
                              std::to_string(kCountedFps) + "/1 ! " + format.video +
                              " ! queue ! mux. ";
  return made("one-picture-" + std::to_string(soundMs) + "ms." + container,
              picture + countedTone(int64_t{soundMs} * kToneRate / 1000, format.sound) +
                  format.mux);
}

std::string onePictureClip(const std::string& container) {
  const std::string picture =
      "videotestsrc pattern=ball num-buffers=1 ! video/x-raw,format=I420,width=320,height=240,"
      "framerate=30/1 ! ";
  if (container == "mp4") {
    return made("one-picture.mp4", picture + "x264enc speed-preset=ultrafast ! h264parse ! mp4mux !");
  }
  if (container == "webm") return made("one-picture.webm", picture + "vp8enc ! webmmux !");
  throw std::invalid_argument("no one-picture clip in " + container);
}

std::string tonedSound(const std::string& format) {
  constexpr int64_t kSamples = int64_t{6} * kToneRate;
  const std::string tone = countedToneFrom(kSamples, 0);
  const std::string name = "toned-sound." + format;
  if (format == "wav") return made(name, tone + "! audio/x-raw,format=S16LE ! wavenc !");
  if (format == "flac") return made(name, tone + "! flacenc !");
  // opusenc writes its encoder's delay (312 samples) as the stream's
  // pre-skip and the end in the last page's granule position: oggdemux and
  // opusdec cut both, and the sound decoded is the tone from its sample 0
  // on, 288000 samples.
  if (format == "opus") return made(name, tone + "! opusenc ! oggmux !");
  // At a constant bit rate, as most MP3s are, so that a time's byte is
  // where the bit rate puts it. Decoded without the LAME tag, the tone's
  // sample 0 would come at sample 1105 (23 ms).
  if (format == "mp3") {
    return made(name, tone + "! lamemp3enc target=bitrate cbr=true bitrate=128 !",
                [](const fs::path& file) { return tagMp3Delays(file, kSamples); });
  }
  // As ffmpeg and iTunes write AAC in M4A: the encoder's priming in the
  // track, skipped by its edit list. Decoded, the sound is the tone from its
  // sample 0 (qtdemux's segment starts at 1024 samples, the decoder clips
  // to it); without the edit the tone would come 1024 samples late. Its
  // last frame, 256 samples, is left out (TestMedia.h).
  if (format == "m4a") {
    return made(name, tone + "! avenc_aac ! aacparse ! mp4mux !",
                [](const fs::path& file) { return skipSoundOnlyStart(file, kAacPriming); });
  }
  throw std::invalid_argument("no toned sound in " + format);
}

std::string lateSoundClip() {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat("mp4");
  const int64_t lateSamples = (kSeconds * 1'000'000'000LL - kLateNs) * kToneRate / 1'000'000'000;
  // The tone passes the aggregator before the encoder: from AAC's priming
  // in, as countedTone gives it.
  return made("late-sound.mp4", countedVideo(kSeconds, format.video) + lateBy("audiomixer") +
                                    format.sound + " ! queue ! mux. " +
                                    countedToneFrom(lateSamples, kAacPriming) + "! late. " +
                                    format.mux);
}

std::string latePicturesClip() {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat("mp4");
  const int lateFrames =
      static_cast<int>((kSeconds * 1'000'000'000LL - kLateNs) * kCountedFps / 1'000'000'000);
  return made("late-pictures.mp4",
              lateBy("compositor") + "video/x-raw,format=I420,width=" +
                  std::to_string(kCountedWidth) + ",height=" + std::to_string(kCountedHeight) +
                  ",framerate=" + std::to_string(kCountedFps) + "/1 ! " + format.video +
                  " ! queue ! mux. " + countedPictures(lateFrames, kCountedFps) + "! late. " +
                  countedTone(int64_t{kSeconds} * kToneRate, format.sound) + format.mux);
}

std::string soundEndsEarlyClip() {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat("mp4");
  return made("sound-ends-early.mp4",
              countedVideo(kSeconds, format.video) +
                  countedTone(kSoundEndsEarlyMs * kToneRate / 1000, format.sound) + format.mux);
}

std::string bFramesClipTs() {
  constexpr int kSeconds = 6;
  // superfast: ultrafast makes no B-frames.
  return made("toned-bframes.ts",
              countedVideo(kSeconds,
                           "x264enc speed-preset=superfast bframes=2 b-adapt=false key-int-max=30 "
                           "! h264parse") +
                  countedTone(int64_t{kSeconds} * kToneRate, "avenc_aac ! aacparse") +
                  "mpegtsmux name=mux !");
}

std::string tonedCountedClip25Fps() {
  constexpr int kSeconds = 6;
  constexpr int kFps = 25;
  const TonedFormat format = tonedFormat("mp4");
  return made("toned-25fps.mp4",
              countedPictures(kSeconds * kFps, kFps) + "! " + format.video + " ! queue ! mux. " +
                  countedTone(int64_t{kSeconds} * kToneRate, format.sound) + format.mux);
}

std::string tonedCountedClipVariableRate() {
  constexpr int kSeconds = 6;
  const TonedFormat format = tonedFormat("mp4");
  // Three runs of pictures joined into one time line (concat, then
  // identity's single segment), the middle run's caps made 30/1 like the
  // others' so that the encoder goes on as one stream: its SPS says 30 fps,
  // the MP4's sample times say otherwise. The last run is at 30 fps, so that
  // the last picture's duration (the caps') is right too.
  const std::string said30 = "! capssetter caps=video/x-raw,framerate=30/1 ! runs. ";
  return made("toned-vfr.mp4",
              "concat name=runs ! identity single-segment=true ! " + format.video +
                  " ! queue ! mux. " + countedPictures(60, 30) + "! runs. " +
                  countedPictures(40, 20, 60) + said30 + countedPictures(60, 30, 100) + "! runs. " +
                  countedTone(int64_t{kSeconds} * kToneRate, format.sound) + format.mux);
}

std::string benchClipMp4(int seconds) {
  const std::string name =
      seconds == 10 ? "bench-1080p.mp4" : "bench-1080p-" + std::to_string(seconds) + "s.mp4";
  return made(name, video(seconds, 1920, 1080) + tone(seconds) + "mp4mux name=mux !");
}

std::string cameraClip(const std::string& encoder, int width, int height, int fps, int seconds) {
  // As a phone's, about: H.264 at 0.12 bit and HEVC at 0.06 bit a pixel.
  const int64_t kilopixelsPerSecond = int64_t{width} * height / 1000 * fps;
  std::string encode;
  if (encoder == "x264enc") {
    encode = "x264enc speed-preset=superfast key-int-max=" + std::to_string(fps) +
             " bitrate=" + std::to_string(kilopixelsPerSecond * 120 / 1000) + " ! h264parse";
  } else if (encoder == "x265enc") {
    encode = "x265enc speed-preset=ultrafast key-int-max=" + std::to_string(fps) +
             " bitrate=" + std::to_string(kilopixelsPerSecond * 60 / 1000) +
             " ! h265parse ! video/x-h265,stream-format=hvc1";
  } else {
    throw std::runtime_error("no camera clip made by " + encoder);
  }
  const int frames = seconds * fps;
  const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
  const std::string rate = "framerate=" + std::to_string(fps) + "/1";
  const std::string name = encoder + "-" + std::to_string(width) + "x" + std::to_string(height) +
                           "-" + std::to_string(fps) + "fps-" + std::to_string(seconds) + "s.mp4";
  return made(name, "filesrc location=" + countedFramesRaw(frames) +
                        " ! rawvideoparse format=i420 width=" + std::to_string(kCountedWidth) +
                        " height=" + std::to_string(kCountedHeight) + " " + rate +
                        " ! videoscale add-borders=false ! video/x-raw," + size +
                        ",pixel-aspect-ratio=1/1 ! c.sink_0 "
                        "videotestsrc pattern=smpte horizontal-speed=8 num-buffers=" +
                        std::to_string(frames) + " ! video/x-raw,format=I420," + size + "," +
                        rate + " ! c.sink_1 compositor name=c sink_1::alpha=0.15 "
                        "! video/x-raw,format=I420," + size + "," + rate + " ! " + encode +
                        " ! queue ! mux. " + tone(seconds) + "mp4mux name=mux !");
}

std::string largeStill(const std::string& format, int width, int height) {
  const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
  const std::string name = "still-" + std::to_string(width) + "x" + std::to_string(height) + ".";
  if (format == "jpg") {
    return made(name + format, "videotestsrc num-buffers=1 pattern=smpte ! video/x-raw," + size +
                                   " ! jpegenc quality=92 !");
  }
  if (format == "png") {
    return made(name + format, "videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=RGB," +
                                   size + " ! pngenc !");
  }
  throw std::runtime_error("no still in " + format);
}

namespace {

// Rings as fine at the edges whatever the size.
std::string chartSource(int width, int height, int frames) {
  const int k = 40 * width / 1920;
  return "videotestsrc num-buffers=" + std::to_string(frames) + " pattern=zone-plate kx2=" +
         std::to_string(k) + " ky2=" + std::to_string(k) + " ! video/x-raw,width=" +
         std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=30/1";
}

}  // namespace

std::string chartPng(int width, int height) {
  return made("chart-" + std::to_string(width) + "x" + std::to_string(height) + ".png",
              chartSource(width, height, 1) + " ! videoconvert ! video/x-raw,format=RGB ! pngenc !");
}

std::string chartClip(int width, int height, int seconds) {
  return chartClip(width, height, seconds, "mp4");
}

std::string chartClip(int width, int height, int seconds, const std::string& container) {
  const std::string h264 =
      ",format=I420 ! x264enc speed-preset=ultrafast key-int-max=30 pass=quant quantizer=12 "
      "! h264parse ! ";
  std::string tail;
  if (container == "mp4") {
    tail = h264 + "mp4mux !";
  } else if (container == "mkv") {
    tail = h264 + "matroskamux !";
  } else if (container == "ts") {
    tail = h264 + "mpegtsmux !";
  } else if (container == "webm") {
    tail = ",format=I420 ! vp8enc deadline=1 keyframe-max-dist=30 min-quantizer=4 "
           "max-quantizer=8 ! webmmux !";
  } else {
    throw std::invalid_argument("no chart clip in " + container);
  }
  return made("chart-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
                  std::to_string(seconds) + "s." + container,
              chartSource(width, height, seconds * 30) + tail);
}

std::string codecClip(const std::string& encoder) {
  struct Shape {
    const char* encode;  // from I420 to a parsed stream
    const char* format;  // the raw picture the encoder takes
    const char* mux;
    const char* extension;
  };
  static const std::map<std::string, Shape> shapes = {
      {"x264enc",
       {"x264enc speed-preset=ultrafast key-int-max=30 ! h264parse", "I420", "mp4mux", "mp4"}},
      {"x265enc",
       {"x265enc speed-preset=ultrafast key-int-max=30 ! h265parse "
        "! video/x-h265,stream-format=hvc1",
        "I420", "mp4mux", "mp4"}},
      {"vp9enc",
       {"vp9enc deadline=1 cpu-used=8 keyframe-max-dist=30 ! vp9parse", "I420", "matroskamux",
        "mkv"}},
      {"avenc_prores", {"avenc_prores", "I422_10LE", "qtmux", "mov"}},
      {"jpegenc", {"jpegenc ! jpegparse", "I420", "qtmux", "mov"}},
      // mjpegtools' encoder: libav's refuses every frame rate in GStreamer
      // 1.22 with FFmpeg 5. MPEG-2 proper, past the main level's 720
      // columns, with the quickest motion search.
      {"mpeg2enc",
       {"mpeg2enc format=3 constraints=false bitrate=8000 motion-search-radius=0 "
        "reduction-4x4=4 reduction-2x2=4 ! mpegvideoparse",
        "I420", "mpegtsmux", "ts"}},
  };
  const auto shape = shapes.find(encoder);
  if (shape == shapes.end()) throw std::runtime_error("no clip shape for " + encoder);
  const Shape& s = shape->second;
  return made(encoder + "-720p." + s.extension,
              std::string("videotestsrc pattern=ball num-buffers=90 "
                          "! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 "
                          "! videoconvert ! video/x-raw,format=") +
                  s.format + " ! " + s.encode + " ! queue ! mux. " + tone(3) + s.mux +
                  " name=mux !");
}

bool hasElement(const std::string& name) {
  return runProcess({"/usr/bin/gst-inspect-1.0", "--exists", name}, kFullRegistry).status == 0;
}

}  // namespace tolvan::test

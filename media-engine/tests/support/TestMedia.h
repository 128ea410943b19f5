// Small media files for the tests that open files, made by GStreamer's own
// gst-launch-1.0 (x264enc, avenc_aac, mp4mux, pngenc, qtmux, matroskamux,
// mpegtsmux, vp8enc, opusenc, webmmux, lamemp3enc, flacenc, wavenc, oggmux,
// rawvideoparse for pictures written here) with the full registry, once per
// build folder and shared by every test process that asks. Nothing is
// downloaded.
#pragma once

#include <string>

namespace tolvan::test {

// 3 s of 320x240 H.264 at 30 fps with 3 s of a 440 Hz AAC tone, in MP4.
std::string clipMp4();
// A 320x240 PNG still.
std::string stillPng();
// A 320x240 PNG still with alpha: RGBA, a ball on a transparent ground.
std::string alphaPng();
// A 320x180 PNG still that tells its sides apart: a blue strip over its left
// quarter, a red marker beside it in the upper half of the second quarter,
// white everywhere else.
std::string markerPng();
// A 320x180 PNG still of one mid-grey, 0x60 in each colour.
std::string greyPng();
// 1 s of 160x120 RGBA PNG frames (a picture with alpha) in a MOV.
std::string alphaMov();
// 3 s of a 440 Hz AAC tone alone, in Matroska.
std::string toneMka();
// 2 s of 320x240 H.264 with 1 s of AAC tone, in MP4: its sound ends first.
std::string shortSoundMp4();
// 2 s of 320x240 H.264 alone, in MP4.
std::string silentMp4();
// A text file named x.mp4.
std::string textNamedMp4();
// The 3 s of clipMp4's picture and tone in other containers: H.264 and AAC in
// MPEG-TS and in Matroska, VP8 and Opus in WebM.
std::string clipTs();
std::string clipMkv();
std::string clipWebm();
// The first half of clipMkv's bytes: a file cut off after about 1.5 s whose
// header still says 3 s.
std::string halfMkv();
// 1 s of black 1920x1080 H.264 with a white 200x200 square in its bottom-left
// corner, in an MP4 whose track is to be shown turned 90° clockwise (as a
// phone writes an upright recording): upright, the square is top-left.
std::string rotatedMarkerMp4();
// 6 s of 320x240 pictures at 30 fps, each carrying its frame number (see
// CountedFrames.h), with a tone from 0.5 s to the end, as a recording whose
// streams start at different times: H.264 and AAC in "mp4", "mkv" and "ts",
// VP8 and Opus in "webm".
std::string countedClip(const std::string& container);
// The counted clip's 6 s of pictures with the counted tone (CountedTone.h)
// from the start: H.264 and AAC in "mp4", "mkv" and "ts", VP8 and Opus in
// "webm".
std::string tonedCountedClip(const std::string& container);
// The MP4 one whose sound's edit list skips its first 1024 samples, as
// ffmpeg writes AAC by default (its encoder's priming).
std::string tonedCountedClipSkippingSound();
// 3 s of counted pictures with 3.025 s of the counted tone: the sound runs
// on past the last picture. As tonedCountedClip in each container.
std::string soundPastPicturesClip(const std::string& container);
// Counted picture 0 alone, a frame at 30 fps long, with `soundMs` of the
// counted tone. As tonedCountedClip in each container.
std::string onePictureTonedClip(const std::string& container, int soundMs);
// One 320x240 picture, a frame at 30 fps long, and nothing more: H.264 in
// "mp4", VP8 in "webm". Throws for another container.
std::string onePictureClip(const std::string& container);
// 6 s of the counted tone alone, as each kind of sound file is written:
// "wav" (16-bit PCM), "flac", "opus" (in Ogg, its encoder's delay told as
// its pre-skip), "mp3" (128 kbit/s, with the LAME tag that tells its
// encoder's delay and padding) and "m4a" (AAC in MP4, its priming skipped by
// the edit list). Decoded by GStreamer, each begins with the tone's sample
// 0 at 0, to the sample (the MP3 without its tag would begin 1105 samples
// late, the M4A without its edit 1024), and holds its 288000 samples but
// the M4A: qtdemux leaves out its last AAC frame, whose media time (the
// priming's counted) begins past the movie's 6 s, and it ends 256 samples
// early. Throws for another format.
std::string tonedSound(const std::string& format);
// 6 s of the counted pictures at 30 fps with the counted tone, in MP4, one
// stream 0.5 s behind the other as ffmpeg -itsoffset 0.5 writes it: the
// late track's edit list begins with an empty edit of 0.5 s, then its media
// from 0, so at the file's time t it shows its content's t - 0.5 s. It is
// 5.5 s long and ends with the other at 6 s. The late stream is the sound
// (the tone's sample 0 at 0.5 s, AAC's priming silent after it and running
// it 21 ms past 6 s, as in the toned clips) or the pictures (picture 0 at
// 0.5 s, 165 of them). qtdemux sends the late stream a segment [0, 0.5 s) with time
// and base 0 and no buffer nor gap in it, then one from 0 with time and
// base 0.5 s whose buffers start at 0. After a seek into the empty edit to
// s, the first starts at s and the second's base is 0.5 s - s; after a seek
// past it to s, there is only the second, from s - 0.5 s with time s and
// base 0.
std::string lateSoundClip();
std::string latePicturesClip();
// The toned counted clip's 6 s of pictures with its tone ending at 4.5 s,
// as a camera clip whose sound stopped before its pictures: in MP4, AAC's
// last frame running the sound 21 ms past the tone.
constexpr int64_t kSoundEndsEarlyMs = 4500;
std::string soundEndsEarlyClip();
// The toned counted clip's 6 s with B-frames (two between references, a key
// frame every 30 pictures) and AAC, in MPEG-TS. mpegtsmux stamps the first
// picture's decoding at 125 ms and its showing 67 ms later: tsdemux's
// segment (and the first picture and sound) start at 191.7 ms, the first
// decoding time before it.
std::string bFramesClipTs();
// The toned counted clip's 6 s with the counted pictures at 25 fps (150 of
// them), in MP4. The tone still marks every second.
std::string tonedCountedClip25Fps();
// 6 s of counted pictures at a rate that changes, with the counted tone, in
// MP4: pictures 0 to 59 at 30 fps (0 to 2 s), 60 to 99 at 20 fps (2 to 4 s)
// and 100 to 159 at 30 fps (4 to 6 s). Only the pictures' times tell: the
// H.264 says 30 fps, qtdemux's caps the mean 80/3, and each decoded picture
// lasts 1/30 s.
std::string tonedCountedClipVariableRate();
// `seconds` of 1920x1080 H.264 at 30 fps with AAC, in MP4 (a key frame at
// least every half second).
std::string benchClipMp4(int seconds = 10);
// `seconds` of width x height at `fps`, as cameras and phones record it, with
// as long an AAC tone, in MP4: "x264enc" (H.264) or "x265enc" (HEVC, hvc1).
// Each picture is a counted picture (CountedFrames.h) grown to the whole
// frame, its number modulo 256, under a faint moving test card that gives
// the encoder a camera's work. Throws for another encoder.
std::string cameraClip(const std::string& encoder, int width, int height, int fps, int seconds);
// A still of width x height, a test card: "jpg" (as a phone's photo) or
// "png" (RGB). Throws for another format.
std::string largeStill(const std::string& format, int width, int height);

// A sharp chart of width x height: a zone plate whose rings grow finer to
// its edges, grey. As a PNG still, and as `seconds` of that one picture at
// 30 fps in near-lossless H.264, in MP4 (every picture decodes the same).
std::string chartPng(int width, int height);
std::string chartClip(int width, int height, int seconds);
// The same in "mp4", "mkv" and "ts" (H.264) and "webm" (VP8 at a fine
// quantizer). Throws for another container.
std::string chartClip(int width, int height, int seconds, const std::string& container);

// 3 s of a 1280x720 30 fps picture with 3 s of AAC tone, its picture made by
// `encoder` and muxed as phones and editing programs write it: "x264enc" and
// "x265enc" in MP4 ("x265enc" as hvc1, as a phone's HEVC), "vp9enc" in
// Matroska, "avenc_prores" and "jpegenc" in MOV, "mpeg2enc" (MPEG-2) in
// MPEG-TS. Throws for an encoder not listed here.
std::string codecClip(const std::string& encoder);
// Whether this machine's GStreamer (its full registry) has the element.
bool hasElement(const std::string& name);

}  // namespace tolvan::test

// Where a file's playback stands, read from what its pipeline actually
// handed over rather than from its sinks' position: the stream time of the
// picture last given to production (of the sound, for a file without
// picture). A sink's position query runs ahead of the picture in files whose
// streams start at different times, and past the file's duration in
// containers that stamp from an offset (MPEG-TS). The hand-off's streaming
// threads note each sample; a flush forgets the position until the first
// sample at the new one.
//
// Positions and seeks are in the file's own time, from its start. That is
// the demuxers' stream time, but for MPEG-TS: tsdemux stamps from the
// transport's clock, so its first picture stands at the muxer's offset (125
// ms in mpegtsmux's files), and a seek before that offset maps the first
// picture to the seek's target instead (0 after a seek to the start). Its
// first segment, the one before any flush, starts at the file's start;
// positions are taken from there and seeks are made from there, so no seek
// ever lands before it.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace tolvan {

struct FileContext;

// Notes the stream time of `sample`'s start as the file's position, when
// `video` or when the file has no picture, and its end as reached when it is
// the latest. Streaming thread.
void noteShownSample(FileContext& context, GstSample* sample, bool video);

// Forgets the position whenever a flush ends on `sink`'s "sink" pad, so that
// samples from before a flushing seek never stand for the new position; and
// takes the file's start from the first segment that comes there before any
// flush, where the file's demuxer stamps from the transport's clock.
void forgetPositionOnFlush(GstElement* sink, std::shared_ptr<FileContext> context, bool video);

// Marks the file as stamped from the transport's clock when `decoder` (a
// decodebin) makes the MPEG-TS demuxer.
void watchFileDemuxer(GstElement* decoder, std::shared_ptr<FileContext> context);

// A stream time of the file's demuxer as the file's own time, never below
// 0, and back.
int64_t fileTimeOf(const FileContext& context, int64_t streamNs);
int64_t streamTimeOf(const FileContext& context, int64_t fileNs);

}  // namespace tolvan

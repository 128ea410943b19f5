// Where a file's playback stands, read from what its pipeline actually
// handed over rather than from its sinks' position: the stream time of the
// picture last given to production (of the sound, for a file without
// picture). A sink's position query runs ahead of the picture in files whose
// streams start at different times, and past the file's duration in
// containers that stamp from an offset (MPEG-TS). The hand-off's streaming
// threads note each sample; a flush forgets the position until the first
// sample at the new one.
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
// samples from before a flushing seek never stand for the new position.
void forgetPositionOnFlush(GstElement* sink, std::shared_ptr<FileContext> context, bool video);

}  // namespace tolvan

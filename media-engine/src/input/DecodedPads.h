// How a head whose decoder adds its pads at run time (a media file's
// uridecodebin, an NDI demuxer, a network camera's decodebin) takes them: a
// decoded pad is linked to the branch waiting for it, through a download
// element when its frames are in graphics memory. The first video pad and
// the first audio pad of a file or NDI source are linked to the context's
// queues and counted, so that the end count knows how many ends
// make the whole file end. The pad handler and the end count run on streaming
// threads and touch only the context's atomics and its functions.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace tolvan {

struct FileContext;

// Links `pad` (of a decoder inside `bin`) to `target`'s "sink" pad. Frames
// in graphics memory go through a download element chosen by their memory,
// added to `bin` and brought to its state. False when `target` has no free
// "sink" pad or a link fails.
bool linkDecodedPad(GstElement* bin, GstPad* pad, GstElement* target);
// The same to the sink pad `target`.
bool linkDecodedPadTo(GstElement* bin, GstPad* pad, GstPad* target);

// Takes every pad `decoder` adds through the decoded-pad handler, holding
// `context` for as long as the decoder lives.
void linkDecodedPadsOf(GstElement* decoder, std::shared_ptr<FileContext> context);

// The decoded-pad handler: a video pad goes to the video queue (a picture
// with alpha keeps it, as BGRA), an audio pad to the audio queue when there
// is one; each linked pad is one more end to wait for. Anything else, and a
// second stream of a kind already linked, stays unlinked.
void onDecodedPad(GstPad* pad, FileContext& context);

// Counts the streams the appsink `sink` has played to their end; once every
// linked stream has ended, the context's all-ended function runs (on the
// streaming thread: it only posts).
void countFileEnds(GstElement* sink, std::shared_ptr<FileContext> context);

}  // namespace tolvan

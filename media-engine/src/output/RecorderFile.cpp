// The file a recording writes. MP4 and MOV files are muxed robustly: the
// index is rewritten every 2 s into space reserved at the start, so a killed
// recording loses only its last seconds. That space lasts for a set recorded
// time (3 hours), so such a file goes through splitmuxsink, which finishes
// it before then and goes on, cut at a key frame and without a gap, in a new
// file beside it: "show.mp4", then "show-2.mp4", "show-3.mp4"... (the first
// free names: a file already there is never overwritten by a continuation).
//
// Nothing at `path` is touched before the graph starts: checking that it can
// be written opens nothing, a plain file sink joins the graph only once the
// rest of it runs, and the file splitter opens its file only once data
// reaches it. A recording that ends without a picture in its file removes
// what it wrote rather than leave a file no player can read.
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/Log.h"
#include "output/IsoIndex.h"
#include "output/Recorder.h"
#include "output/RecorderEncoding.h"
#include "output/RecorderFeed.h"

namespace tolvan {
namespace {

constexpr uint64_t kSecond = 1000000000ULL;
constexpr int64_t kDefaultReservedSeconds = 3 * 3600;
constexpr uint64_t kMoovUpdatePeriod = 2 * kSecond;

bool registered(const char* factory) {
  GstElementFactory* found = gst_element_factory_find(factory);
  if (found) gst_object_unref(found);
  return found != nullptr;
}

PipelineError missingElement(const char* factory, const char* name) {
  return PipelineError{"ELEMENT_MISSING",
                       std::string("GStreamer element '") + factory + "' is not available",
                       name,
                       "",
                       "",
                       false};
}

// The reserved recorded time of an MP4 or MOV file, in ns.
uint64_t reservedDuration() {
  int64_t seconds = kDefaultReservedSeconds;
  if (const char* value = std::getenv(kReservedSecondsVariable)) {
    char* end = nullptr;
    const long long parsed = std::strtoll(value, &end, 10);
    if (end != value && *end == '\0' && parsed >= 1 && parsed <= kDefaultReservedSeconds) {
      seconds = parsed;
    }
  }
  return static_cast<uint64_t>(seconds) * kSecond;
}

bool exists(const std::string& path) {
  GStatBuf status;
  return g_lstat(path.c_str(), &status) == 0;
}

// Whether the recording can be written at `path`, without opening it: its
// folder must take new files (a recording may go on in more of them) and a
// file already there must be writable. Fills `error` for the element "file"
// when not.
bool writable(const std::string& path, PipelineError& error) {
  gchar* folder = g_path_get_dirname(path.c_str());
  int failure = g_access(folder, W_OK | X_OK) == 0 ? 0 : errno;
  g_free(folder);
  GStatBuf status;
  if (failure == 0 && g_stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      failure = EISDIR;
    } else if (g_access(path.c_str(), W_OK) != 0) {
      failure = errno;
    }
  }
  if (failure == 0) return true;
  error = PipelineError{"RESOURCE_ERROR", g_strerror(failure), "file", "", "", false};
  return false;
}

// "show.mp4" and 2 give "show-2.mp4"; a name without extension gets the
// number at its end.
std::string numberedPath(const std::string& path, unsigned number) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot <= nameStart) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(number) + path.substr(dot);
}

// What naming the split files needs; freed with the signal handler.
struct SplitNaming {
  std::shared_ptr<recorder_detail::RecorderFeed> feed;
  std::string path;
  std::string who;      // "Recording " + id
  unsigned number = 1;  // of the last file begun; only the splitter's calls touch it
};

void deleteSplitNaming(gpointer data, GClosure*) { delete static_cast<SplitNaming*>(data); }

// Runs when the pipeline starts (fragment 0) and on a streaming thread at
// each cut, about once in 3 hours.
gchar* onFormatLocation(GstElement*, guint fragment, gpointer data) {
  SplitNaming& naming = *static_cast<SplitNaming*>(data);
  if (fragment == 0) return g_strdup(naming.path.c_str());
  std::string file;
  do {
    file = numberedPath(naming.path, ++naming.number);
  } while (exists(file));
  naming.feed->addFile(file);
  log::info(Subsystem::ENGINE, naming.who + " continues in " + file +
                                   ", before the index space reserved in the last file runs out");
  return g_strdup(file.c_str());
}

}  // namespace

// The muxer and the file; returns what the branches link into.
GstElement* Recorder::buildFileSink(const char* muxer, PipelineError& error) {
  ManagedPipeline& p = *pipeline_;
  if (!writable(spec_.path, error)) return nullptr;
  GstElement* mux = gst_element_factory_make(muxer, "mux");
  if (!mux) {
    error = missingElement(muxer, "mux");
    return nullptr;
  }
  gst_object_ref_sink(mux);
  GstElement* file = gst_element_factory_make("filesink", "file");
  if (!file) {
    gst_object_unref(mux);
    error = missingElement("filesink", "file");
    return nullptr;
  }
  gst_object_ref_sink(file);
  g_object_set(file, "sync", FALSE, nullptr);

  const bool robust = recorder_detail::hasProperty(mux, "reserved-max-duration") &&
                      recorder_detail::hasProperty(mux, "reserved-moov-update-period");
  const uint64_t reserved = reservedDuration();
  if (robust) {
    g_object_set(mux, "reserved-max-duration", static_cast<guint64>(reserved),
                 "reserved-moov-update-period", static_cast<guint64>(kMoovUpdatePeriod), nullptr);
    const double fps = static_cast<double>(spec_.fpsNum) / spec_.fpsDen;
    recorder_detail::setNumber(mux, "reserved-bytes-per-sec", std::ceil(fps * 12 + 100));
  }

  GstElement* target = nullptr;
  if (robust && registered("splitmuxsink")) {
    // Each file is cut before its reserved space runs out.
    GstElement* split = p.add("splitmuxsink", "split", error);
    if (split) {
      g_object_set(split, "muxer", mux, "sink", file, "max-size-time",
                   static_cast<guint64>(reserved), nullptr);
      g_signal_connect_data(split, "format-location", G_CALLBACK(onFormatLocation),
                            new SplitNaming{feed_, spec_.path, "Recording " + id_},
                            deleteSplitNaming, static_cast<GConnectFlags>(0));
      target = split;
    }
  } else {
    // Added, and so opened, only once the rest of the graph has started
    // (openFile): a start that fails never empties a file already at the
    // path. Without a preroll of its own it then joins the running graph at
    // once.
    g_object_set(file, "location", spec_.path.c_str(), "async", FALSE, nullptr);
    if (gst_bin_add(GST_BIN(p.pipeline), mux)) {
      target = mux;
    } else {
      error = PipelineError{"LINK_FAILED", "the muxer can't join the graph", "mux", "", "", false};
    }
    releaseHeldFile();
    heldFile_ = GST_ELEMENT(gst_object_ref(file));
  }
  gst_object_unref(mux);
  gst_object_unref(file);
  return target;
}

namespace {

std::optional<Recorder::FileIdentity> identify(const std::string& path) {
  GStatBuf status;
  if (g_stat(path.c_str(), &status) != 0) return std::nullopt;
  return Recorder::FileIdentity{static_cast<uint64_t>(status.st_dev),
                                static_cast<uint64_t>(status.st_ino),
                                static_cast<int64_t>(status.st_size),
                                static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 +
                                    status.st_mtim.tv_nsec};
}

}  // namespace

void Recorder::noteFileBefore() {
  fileBefore_ = sendsToApp() ? std::nullopt : identify(spec_.path);
}

bool Recorder::leftAlone(const std::string& file) const {
  // The requested file may have been there before; a continuation's name
  // was free when it was taken, so this recording made it.
  return file == spec_.path && (!exists(file) || (fileBefore_ && identify(file) == fileBefore_));
}

void Recorder::discardUnwrittenFiles() {
  if (sendsToApp()) return;
  std::vector<std::string> files = feed_->takeFiles();
  if (std::find(files.begin(), files.end(), spec_.path) == files.end()) {
    files.insert(files.begin(), spec_.path);
  }
  for (const std::string& file : files) {
    if (leftAlone(file)) continue;
    if (g_remove(file.c_str()) == 0) {
      log::info(Subsystem::ENGINE, logPrefix() + id_ + " ended before its first picture: removed " +
                                       file + ", which held none");
    }
  }
}

void Recorder::discardUnplayableFile() {
  if (sendsToApp() || (spec_.container != "mp4" && spec_.container != "mov")) return;
  RecorderFigures figures;
  feed_->readFigures(figures);
  if (figures.files.empty()) return;
  const std::string& file = figures.files.back();
  if (!leftAlone(file) && exists(file)) {
    const IsoIndex index = readIsoIndex(file);
    if (index != IsoIndex::NONE && index != IsoIndex::NO_SAMPLES) return;
    if (g_remove(file.c_str()) == 0) {
      log::info(Subsystem::ENGINE, logPrefix() + id_ +
                                       " ended before its muxer indexed anything: removed " +
                                       file + ", which no player can read");
    }
  }
  // Not this recording's file, or gone.
  feed_->takeLastFile();
}

void Recorder::settleFiles() {
  if (!feed_->anyEncoded()) {
    discardUnwrittenFiles();
  } else {
    discardUnplayableFile();
  }
}

bool Recorder::openFile(PipelineError& error) {
  // The splitter opens its own file with the first data.
  if (!heldFile_) return true;
  GstElement* file = heldFile_;
  heldFile_ = nullptr;
  GstElement* mux = gst_bin_get_by_name(GST_BIN(pipeline_->pipeline), "mux");
  const bool added = gst_bin_add(GST_BIN(pipeline_->pipeline), file);
  const bool linked = added && mux && pipeline_->link(mux, file, error);
  if (mux) gst_object_unref(mux);
  gst_object_unref(file);
  if (!added) {
    error = PipelineError{"LINK_FAILED", "the file can't join the graph", "file", "", "", false};
  }
  if (!linked) return false;
  // Nothing flows before the taps are subscribed, so the muxer has sent
  // nothing the file could miss.
  if (gst_element_sync_state_with_parent(file)) return true;
  std::string reason = "the file can't be opened";
  GstBus* bus = gst_element_get_bus(pipeline_->pipeline);
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    if (failure && failure->message) reason = failure->message;
    g_clear_error(&failure);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  error = PipelineError{"RESOURCE_ERROR", reason, "file", "", "", false};
  return false;
}

void Recorder::releaseHeldFile() {
  if (heldFile_) gst_object_unref(heldFile_);
  heldFile_ = nullptr;
}

double Recorder::keyFrameSeconds() const {
  GstElement* split =
      pipeline_ ? gst_bin_get_by_name(GST_BIN(pipeline_->pipeline), "split") : nullptr;
  if (!split) return 2.0;
  gst_object_unref(split);
  // splitmuxsink hands the muxer each group of pictures only once the next
  // key frame arrives; a killed recording loses that group on top of the 2 s
  // since the last index rewrite, so its groups are kept to 1 s.
  return 1.0;
}

void Recorder::wakeSplit(const ManagedPipeline& pipeline) {
  GstElement* split = gst_bin_get_by_name(GST_BIN(pipeline.pipeline), "split");
  if (!split) return;
  // splitmuxsink holds a branch's thread while the other branch catches up,
  // and only a flush lets it go; a pipeline going down (or done) loses
  // nothing by it.
  gst_element_foreach_sink_pad(
      split,
      [](GstElement*, GstPad* pad, gpointer) -> gboolean {
        gst_pad_send_event(pad, gst_event_new_flush_start());
        return TRUE;
      },
      nullptr);
  gst_object_unref(split);
}

}  // namespace tolvan

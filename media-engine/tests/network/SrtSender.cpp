// A network camera for tests and benchmarks: H.264 in an MPEG transport
// stream over SRT, calling a listener on 127.0.0.1, with the timing SEI in
// every access unit right after its delimiter, stamped on the system clock
// (the clock the engine measures with). Without the SEI it is the same as
//
//   gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! x264enc tune=zerolatency key-int-max=30 speed-preset=ultrafast ! h264parse ! mpegtsmux alignment=7 ! srtsink uri="srt://127.0.0.1:P?mode=caller" latency=80
//
// Options: --port P (required), --width, --height, --fps, --passphrase TEXT,
// --bitrate KBITS (x264enc's target; its own default without),
// --picture PROPERTIES (videotestsrc's, "pattern=ball" without),
// --audio (an AAC sound track too), --no-sei, --skip N (jump the frame
// number by N once, --skip-after S seconds in), --seconds S (how long to
// send; then the connection is closed and the program ends with 0). A
// broken connection is called again, as a camera would.
// "key-int-max=30" lets a listener that joins late decode within a second;
// "alignment=7" puts whole TS packets, seven per SRT packet, so the
// listener never gets broken units.
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/TimingSei.h"

namespace {

struct Options {
  int port = 0;
  int width = 1280;
  int height = 720;
  int fps = 30;
  std::string passphrase;
  int bitrate = 0;
  std::string picture = "pattern=ball";
  bool audio = false;
  bool sei = true;
  uint32_t skip = 0;
  double skipAfterS = 3.0;
  double seconds = 30.0;
};

constexpr GstClockTime kCallAgainNs = 250 * GST_MSECOND;

struct Stamper {
  GstElement* pipeline = nullptr;  // the one sending now
  GstClock* clock = nullptr;
  GstClockTime startedNs = 0;
  uint32_t sequence = 0;
  uint32_t skip = 0;
  GstClockTime skipAfterNs = 0;
  bool skipped = false;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    auto next = [&] { return std::string(argv[++i]); };
    if (arg == "--port" && hasValue) {
      options.port = std::atoi(next().c_str());
    } else if (arg == "--width" && hasValue) {
      options.width = std::atoi(next().c_str());
    } else if (arg == "--height" && hasValue) {
      options.height = std::atoi(next().c_str());
    } else if (arg == "--fps" && hasValue) {
      options.fps = std::atoi(next().c_str());
    } else if (arg == "--bitrate" && hasValue) {
      options.bitrate = std::atoi(next().c_str());
    } else if (arg == "--picture" && hasValue) {
      options.picture = next();
    } else if (arg == "--passphrase" && hasValue) {
      options.passphrase = next();
    } else if (arg == "--skip" && hasValue) {
      options.skip = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10));
    } else if (arg == "--skip-after" && hasValue) {
      options.skipAfterS = std::atof(next().c_str());
    } else if (arg == "--seconds" && hasValue) {
      options.seconds = std::atof(next().c_str());
    } else if (arg == "--audio") {
      options.audio = true;
    } else if (arg == "--no-sei") {
      options.sei = false;
    } else {
      return false;
    }
  }
  return options.port > 0 && options.width > 0 && options.height > 0 && options.fps > 0;
}

// Where the SEI goes: after the access unit delimiter when the unit starts
// with one, else at the start.
std::size_t insertionPoint(const uint8_t* data, std::size_t size) {
  const std::vector<tolvan::network::NalSpan> nals = tolvan::network::splitNals(data, size);
  if (!nals.empty() && (data[nals[0].header] & 0x1F) == 9) {
    return nals.size() > 1 ? nals[1].start : size;
  }
  return nals.empty() ? 0 : nals[0].start;
}

// A live source's time stamp is its capture time; the encoder shifts its
// segment (by 1000 hours), so it is read as running time.
GstClockTime captureTime(GstPad* pad, GstBuffer* buffer, GstClockTime base, GstClockTime now) {
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!event) return now;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const GstClockTime running =
      GST_BUFFER_PTS_IS_VALID(buffer)
          ? gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer))
          : GST_CLOCK_TIME_NONE;
  gst_event_unref(event);
  return GST_CLOCK_TIME_IS_VALID(running) ? running + base : now;
}

GstPadProbeReturn stamp(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& stamper = *static_cast<Stamper*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buffer) return GST_PAD_PROBE_OK;
  const GstClockTime now = gst_clock_get_time(stamper.clock);
  const GstClockTime base = gst_element_get_base_time(stamper.pipeline);
  const GstClockTime capture = captureTime(pad, buffer, base, now);
  if (stamper.skip > 0 && !stamper.skipped && now - stamper.startedNs >= stamper.skipAfterNs) {
    stamper.sequence += stamper.skip;
    stamper.skipped = true;
  }
  const std::vector<uint8_t> sei =
      tolvan::network::buildTimingSeiNal({stamper.sequence++, capture, now});

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const std::size_t at = insertionPoint(map.data, map.size);
  GstBuffer* stamped = gst_buffer_new_allocate(nullptr, map.size + sei.size(), nullptr);
  GstMapInfo out;
  gst_buffer_map(stamped, &out, GST_MAP_WRITE);
  std::memcpy(out.data, map.data, at);
  std::memcpy(out.data + at, sei.data(), sei.size());
  std::memcpy(out.data + at + sei.size(), map.data + at, map.size - at);
  gst_buffer_unmap(stamped, &out);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_copy_into(stamped, buffer,
                       static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS |
                                                       GST_BUFFER_COPY_TIMESTAMPS |
                                                       GST_BUFFER_COPY_META),
                       0, static_cast<gsize>(-1));
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = stamped;
  return GST_PAD_PROBE_OK;
}

std::string launchLine(const Options& o) {
  std::string uri = "srt://127.0.0.1:" + std::to_string(o.port) + "?mode=caller";
  std::string line =
      "videotestsrc is-live=true " + o.picture + " ! video/x-raw,format=I420,width=" +
      std::to_string(o.width) + ",height=" + std::to_string(o.height) +
      ",framerate=" + std::to_string(o.fps) + "/1 ! x264enc tune=zerolatency key-int-max=30 " +
      (o.bitrate > 0 ? "bitrate=" + std::to_string(o.bitrate) + " " : std::string()) +
      "speed-preset=ultrafast ! "
      "h264parse name=parse ! mux. mpegtsmux name=mux alignment=7 ! srtsink name=sink uri=\"" +
      uri + "\" latency=80";
  if (o.audio) {
    line += " audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse ! queue ! mux.";
  }
  return line;
}

// Sends until `deadline` (system clock); false with `failure` filled when the
// pipeline fails first.
bool sendUntil(const Options& options, Stamper& stamper, GstClockTime deadline,
               std::string& failure) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launchLine(options).c_str(), &error);
  if (!pipeline) {
    failure = error ? error->message : "no pipeline";
    g_clear_error(&error);
    return false;
  }
  if (!options.passphrase.empty()) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_object_set(sink, "passphrase", options.passphrase.c_str(), nullptr);
    gst_object_unref(sink);
  }
  stamper.pipeline = pipeline;
  if (options.sei) {
    GstElement* parser = gst_bin_get_by_name(GST_BIN(pipeline), "parse");
    GstPad* pad = gst_element_get_static_pad(parser, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stamp, &stamper, nullptr);
    gst_object_unref(pad);
    gst_object_unref(parser);
  }
  // Every pipeline of the engine runs on the system clock; so does this one.
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), stamper.clock);

  bool ok = true;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    failure = "the sender didn't start";
    ok = false;
  } else {
    GstBus* bus = gst_element_get_bus(pipeline);
    const GstClockTime now = gst_clock_get_time(stamper.clock);
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, deadline > now ? deadline - now : 0,
        static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError* cause = nullptr;
      gst_message_parse_error(message, &cause, nullptr);
      failure = cause ? cause->message : "error";
      g_clear_error(&cause);
      ok = false;
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s --port P [--width W] [--height H] [--fps F] [--passphrase TEXT] "
                 "[--audio] [--no-sei] [--skip N [--skip-after S]] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  Stamper stamper;
  stamper.clock = gst_system_clock_obtain();
  stamper.startedNs = gst_clock_get_time(stamper.clock);
  stamper.skip = options.skip;
  stamper.skipAfterNs = static_cast<GstClockTime>(options.skipAfterS * GST_SECOND);
  const GstClockTime deadline =
      stamper.startedNs + static_cast<GstClockTime>(options.seconds * GST_SECOND);
  // A camera whose connection breaks calls again, frame numbers going on,
  // until its time is up.
  std::string failure;
  while (!sendUntil(options, stamper, deadline, failure) &&
         gst_clock_get_time(stamper.clock) + kCallAgainNs < deadline) {
    std::fprintf(stderr, "%s; calling again\n", failure.c_str());
    g_usleep(kCallAgainNs / 1000);
  }
  gst_object_unref(stamper.clock);
  return 0;
}

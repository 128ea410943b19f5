// The four buffer probes: received, parsed, decoded and delivered. They run
// on streaming threads for every buffer, so they never allocate, never log
// and hold the receiver's mutex only for a walk over at most 120 records.
#include <algorithm>

#include "network/NetworkReceiver.h"
#include "network/NetworkReceiverInternal.h"
#include "network/TimingSei.h"

namespace tolvan {
namespace {

constexpr uint32_t kLargestSequenceGap = 100000;  // a larger jump is a restart

// Sender times come from the network and the offset from the app: any of
// them may be far off, so differences are formed in 128 bits, never
// overflowing, before they become milliseconds.
double milliseconds(__int128 ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

void NetworkReceiver::FrameRecords::append(const FrameRecord& record) {
  if (count_ == kCapacity) dropOldest();
  slots_[(first_ + count_) % kCapacity] = record;
  ++count_;
}

void NetworkReceiver::FrameRecords::remove(std::size_t index) {
  if (index == 0) {
    dropOldest();
    return;
  }
  for (std::size_t i = index; i + 1 < count_; ++i) at(i) = at(i + 1);
  --count_;
}

void NetworkReceiver::watchParsed(GstPad* pad) { addProbe(pad, Watch::kParsed); }
void NetworkReceiver::watchDecoded(GstPad* pad) { addProbe(pad, Watch::kDecoded); }
void NetworkReceiver::watchDelivered(GstPad* pad) { addProbe(pad, Watch::kDelivered); }

void NetworkReceiver::addProbe(GstPad* pad, Watch watch) {
  Hold* held = hold(watch);
  if (held == nullptr) return;
  const auto type = watch == Watch::kReceived
                        ? GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                        : GST_PAD_PROBE_TYPE_BUFFER;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(type), &NetworkReceiver::onProbe, held,
                    [](gpointer data) { delete static_cast<Hold*>(data); });
}

GstPadProbeReturn NetworkReceiver::onProbe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const Hold& held = *static_cast<Hold*>(data);
  NetworkReceiver& self = *held.receiver;
  if (held.watch == Watch::kReceived) {
    self.lastReceivedNs_.store(self.now());
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  switch (held.watch) {
    case Watch::kParsed: self.onParsed(buffer); break;
    case Watch::kDecoded: self.onDecoded(buffer); break;
    case Watch::kDelivered: self.onDelivered(buffer); break;
    case Watch::kReceived: break;
  }
  return GST_PAD_PROBE_OK;
}

void NetworkReceiver::onParsed(GstBuffer* buffer) {
  const int64_t arrival = now();
  std::optional<network::FrameTiming> timing;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    timing = network::findTimingSei(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (!timing) framesWithoutTiming_.fetch_add(1);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const int64_t offset = clockOffsetNs.load();

  std::lock_guard<std::mutex> lock(mutex_);
  if (timing) {
    const uint32_t sequence = timing->sequence;
    if (lastSequence_) {
      // Modulo 2^32, so that frames lost across the wrap count too; a step
      // back or a jump of 100000 or more is a restart, not a loss.
      const uint32_t step = sequence - *lastSequence_;
      if (step > 1 && step < kLargestSequenceGap) {
        sequenceGaps_.fetch_add(step - 1);
        gapWanted_.store(true);
      }
    }
    lastSequence_ = sequence;
    series_[kEncode].add(
        milliseconds(static_cast<__int128>(timing->sendNs) - timing->captureNs));
    series_[kTransport].add(
        milliseconds(static_cast<__int128>(arrival) - offset - timing->sendNs));
  }
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    FrameRecord record;
    record.pts = pts;
    record.arrivalNs = arrival;
    if (timing) {
      record.timed = true;
      record.sequence = timing->sequence;
      record.captureNs = timing->captureNs;
      record.sendNs = timing->sendNs;
    }
    records_.append(record);
  }
}

void NetworkReceiver::onDecoded(GstBuffer* buffer) {
  const int64_t time = now();
  lastDecodedNs_.store(time);
  framesDecoded_.fetch_add(1);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return;

  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = records_.size(); i-- > 0;) {
    FrameRecord& record = records_.at(i);
    if (record.pts != pts) continue;
    if (record.decodedNs == 0) {
      record.decodedNs = time;
      series_[kDecode].add(milliseconds(time - record.arrivalNs));
    }
    break;
  }
}

void NetworkReceiver::onDelivered(GstBuffer* buffer) {
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
  const int64_t time = now();
  const int64_t offset = clockOffsetNs.load();

  std::lock_guard<std::mutex> lock(mutex_);
  // Older frames that never got here were dropped on the way.
  while (records_.size() > 0 && records_.at(0).pts < pts) records_.dropOldest();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const FrameRecord& record = records_.at(i);
    if (record.pts != pts) continue;
    if (record.decodedNs != 0) series_[kHandoff].add(milliseconds(time - record.decodedNs));
    if (record.timed) {
      series_[kTotal].add(milliseconds(static_cast<__int128>(time) - record.captureNs - offset));
    }
    records_.remove(i);
    break;
  }
}

}  // namespace tolvan

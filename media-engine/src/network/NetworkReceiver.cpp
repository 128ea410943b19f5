// Construction, the SRT source's signals and the decisions of every tick.
#include "network/NetworkReceiver.h"

#include <algorithm>
#include <utility>

#include "core/Log.h"
#include "network/NetworkReceiverInternal.h"

namespace tolvan {
namespace {

constexpr int64_t kNsPerMs = 1000000;
// Counts across both reasons, "connected" and "gap": after a request at 0 ms, one at 300 ms is
// dropped and one at 500 ms goes out.
constexpr int64_t kKeyframeRequestSpacingNs = 500 * kNsPerMs;

// A config without a name on port 5000 reads as "Network input on port 5000" in the log.
std::string displayName(const NetworkConfig& config) {
  return config.name.empty() ? "on port " + std::to_string(config.port) : config.name;
}

// "address:port"; "?" for an address without a text form, empty for a
// socket address that is not an internet one.
std::string peerText(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return "";
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  // The text form is a new allocation, or null for an address family without one, and has to be
  // freed once copied.
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string text = host != nullptr ? host : "?";
  g_free(host);
  return text + ":" + std::to_string(g_inet_socket_address_get_port(inet));
}

}  // namespace

// Either way clock_ ends up owning one reference, taken on the given clock or returned with the
// system clock, which the destructor gives back.
NetworkReceiver::NetworkReceiver(NetworkConfig configIn, GstClock* clock)
    : config(std::move(configIn)),
      clockOffsetNs(config.clockOffsetNs),
      name_(displayName(config)),
      clock_(clock != nullptr ? GST_CLOCK(gst_object_ref(clock)) : gst_system_clock_obtain()) {
  // Weak, so the receiver does not keep the source element alive.
  g_weak_ref_init(&source_, nullptr);
}

NetworkReceiver::~NetworkReceiver() {
  g_weak_ref_clear(&source_);
  gst_object_unref(clock_);
}

int64_t NetworkReceiver::now() const {
  return static_cast<int64_t>(gst_clock_get_time(clock_));
}

// Gives a signal handler a strong reference to the receiver, owned by the caller through the raw
// pointer. Null unless a shared_ptr already owns the receiver, so handlers can't be attached from
// the constructor.
NetworkReceiver::Hold* NetworkReceiver::hold(Watch watch) {
  auto self = weak_from_this().lock();
  return self ? new Hold{std::move(self), watch} : nullptr;
}

void NetworkReceiver::attachSource(GstElement* srtSource) {
  g_weak_ref_set(&source_, srtSource);
  // Each handler has a Hold of its own, which GLib deletes when it frees the closure. Until then
  // the receiver stays alive, so a late signal never meets a destroyed one.
  const auto release = [](gpointer data, GClosure*) { delete static_cast<Hold*>(data); };
  if (Hold* held = hold(Watch::kReceived)) {
    g_signal_connect_data(
        srtSource, "caller-added",
        G_CALLBACK(+[](GstElement*, gint, GSocketAddress* address, gpointer data) {
          static_cast<Hold*>(data)->receiver->onCallerAdded(address);
        }),
        held, release, GConnectFlags(0));
  }
  if (Hold* held = hold(Watch::kReceived)) {
    g_signal_connect_data(
        srtSource, "caller-removed",
        G_CALLBACK(+[](GstElement*, gint, GSocketAddress*, gpointer data) {
          static_cast<Hold*>(data)->receiver->onCallerRemoved();
        }),
        held, release, GConnectFlags(0));
  }
  if (Hold* held = hold(Watch::kReceived)) {
    g_signal_connect_data(
        srtSource, "caller-rejected",
        G_CALLBACK(+[](GstElement*, GSocketAddress*, gchar*, gpointer data) {
          static_cast<Hold*>(data)->receiver->rejected_.fetch_add(1);
        }),
        held, release, GConnectFlags(0));
  }
  if (GstPad* pad = gst_element_get_static_pad(srtSource, "src")) {
    addProbe(pad, Watch::kReceived);
    gst_object_unref(pad);
  }
}

void NetworkReceiver::watchOverrun(GstElement* queue) {
  Hold* held = hold(Watch::kReceived);
  if (held == nullptr) return;
  g_signal_connect_data(
      queue, "overrun",
      G_CALLBACK(+[](GstElement*, gpointer data) {
        NetworkReceiver& self = *static_cast<Hold*>(data)->receiver;
        self.overruns_.fetch_add(1);
        // Only leaves a flag; the request itself goes out from tick().
        self.gapWanted_.store(true);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<Hold*>(data); }, GConnectFlags(0));
}

// The peer and the times are stored before callerAdded_ is set, so the tick that sees the flag
// finds them in place.
void NetworkReceiver::onCallerAdded(GSocketAddress* address) {
  std::string peer = peerText(address);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_.swap(peer);
    // A new connection starts its own frame numbers: no gap across it.
    records_.clear();
    lastSequence_.reset();
  }
  lastConnectedNs_.store(now());
  callersNow_.fetch_add(1);
  connections_.fetch_add(1);
  callerAdded_.store(true);
}

void NetworkReceiver::onCallerRemoved() {
  // Stops at zero, so a removal without a counted caller can't make the count negative. A failed
  // exchange reloads `callers`, and the loop checks it again.
  int32_t callers = callersNow_.load();
  while (callers > 0 && !callersNow_.compare_exchange_weak(callers, callers - 1)) {
  }
  callerRemoved_.store(true);
}

// A request inside the spacing is dropped, not postponed, and does not extend the spacing.
void NetworkReceiver::requestKeyframe(const std::string& reason) {
  const int64_t time = now();
  if (lastKeyframeRequestNs_ && time - *lastKeyframeRequestNs_ < kKeyframeRequestSpacingNs) return;
  lastKeyframeRequestNs_ = time;
  if (events_.onKeyframeRequest) events_.onKeyframeRequest(reason);
}

void NetworkReceiver::tick() {
  // Reading and clearing in one step loses no signal that arrives in between; several connections
  // between two ticks are handled as one.
  const bool added = callerAdded_.exchange(false);
  const bool removed = callerRemoved_.exchange(false);
  if (added) {
    connectedOnce_ = true;
    lostReported_ = false;
    std::string peer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peer = peer_;
    }
    log::info(Subsystem::INPUT, "Network input " + name_ + ": sender connected from " + peer);
    requestKeyframe("connected");
  }
  if (removed) log::info(Subsystem::INPUT, "Network input " + name_ + ": the sender disconnected");

  const int64_t time = now();
  const int64_t lastDecoded = lastDecodedNs_.load();
  // Zero means nothing was decoded yet. With signalLossMs at 1000, a frame decoded 999 ms ago
  // still counts as present and one 1000 ms ago does not; without a caller the signal is absent at
  // once.
  const bool present = lastDecoded >= 1 &&
                       time - lastDecoded < int64_t{config.signalLossMs} * kNsPerMs &&
                       callersNow_.load() > 0;
  // Reports changes only, not the state on every tick.
  if (present != signalReported_) {
    signalReported_ = present;
    if (events_.onConnected) events_.onConnected(present);
  }

  if (gapWanted_.exchange(false)) requestKeyframe("gap");

  // Reported once per loss; the next connection arms it again.
  if (connectedOnce_ && !lostReported_) {
    // Silence counts from the newest connection too: a sender that calls
    // again just before the old one's silence runs out has only begun.
    const int64_t heard = std::max(lastReceivedNs_.load(), lastDecoded);
    const int64_t last = std::max(heard, lastConnectedNs_.load());
    // A sender that connects but has delivered nothing yet never counts as lost. With relistenMs
    // at 2000, data last heard at 10.0 s and a new connection at 11.9 s, the loss is reported
    // after 13.9 s, not 12.0 s.
    if (heard >= 1 && time - last > int64_t{config.relistenMs} * kNsPerMs) {
      lostReported_ = true;
      if (events_.onSignalLost) events_.onSignalLost();
    }
  }
}

}  // namespace tolvan

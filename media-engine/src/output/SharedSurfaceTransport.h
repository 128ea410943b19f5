// Hands a frame surface's pictures to the app as shared GPU surfaces instead
// of JPEG bytes: each picture, still in GL memory (or, composed on the CPU,
// in system memory), is copied into one surface of a small ring and passed
// to the receiver the app registered under a service name. The app's
// releases of the surfaces are the flow control: a surface it still holds is
// never drawn into, and a frame that finds every surface held is dropped and
// counted.
//
// `create` and the destructor run on the main loop; `send` on the frame
// surface pipeline's streaming thread, one call at a time, never while the
// destructor runs.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvan {

class SharedSurfaceTransport {
 public:
  // Whether this platform can make the transport at all.
  static bool supported();
  // Null with `error` set when the receiver can't be reached.
  static std::unique_ptr<SharedSurfaceTransport> create(const std::string& receiverName,
                                                        std::string& error);

  virtual ~SharedSurfaceTransport() = default;
  // True when the picture reached the receiver. False with `fatal` clear: the
  // frame was dropped (counted) and `error` is untouched. `fatal` set, with
  // `error`: the frame surface must stop.
  virtual bool send(const std::string& surfaceId, GstSample* sample, int32_t width,
                    int32_t height, bool& fatal, std::string& error) = 0;
  virtual uint64_t framesSent() const = 0;
  virtual uint64_t framesDropped() const = 0;
};

}  // namespace tolvan

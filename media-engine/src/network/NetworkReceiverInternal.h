// What the receiver's files share: the hold that signal handlers and probes
// keep on the receiver.
#pragma once

#include <memory>

#include "network/NetworkReceiver.h"

namespace tolvan {

struct NetworkReceiver::Hold {
  std::shared_ptr<NetworkReceiver> receiver;
  Watch watch;
};

}  // namespace tolvan

// The settings of an SRT network input, as the request handlers fill them.
#pragma once

#include <cstdint>
#include <string>

namespace tolvan {

struct NetworkConfig {
  std::string transport = "srt";
  int32_t port = 0;
  std::string passphrase;  // empty: unencrypted
  int32_t latencyMs = 80;
  std::string name;
  int64_t clockOffsetNs = 0;  // engine clock minus sender clock
  int32_t signalLossMs = 1000;
  int32_t relistenMs = 2000;
};

}  // namespace tolvan

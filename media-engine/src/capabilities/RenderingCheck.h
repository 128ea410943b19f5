// Finds out once, on a thread of its own, whether the machine draws pictures
// in software only: the answer may need a GL context, and making one can take
// a driver a good moment, which the main loop must never wait for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capabilities/PlatformFacts.h"

namespace tolvan {

class RenderingCheck {
 public:
  using Detect = std::function<SoftwareRendering()>;

  // Runs `detect` on a thread of its own. When it has not answered within
  // `bound`, the answer is software only: a GL that makes no context in that
  // time is no graphics path to compose on. A later answer is ignored.
  static std::shared_ptr<RenderingCheck> start(Detect detect, std::chrono::milliseconds bound);
  // An answer known from the outset.
  static std::shared_ptr<RenderingCheck> settled(SoftwareRendering answer);

  // Waits a little for the thread; one that still hangs in a driver is left
  // to end on its own.
  ~RenderingCheck();
  RenderingCheck(const RenderingCheck&) = delete;
  RenderingCheck& operator=(const RenderingCheck&) = delete;

  // Any thread. Empty while the check is under way and within its bound.
  std::optional<SoftwareRendering> result() const;
  // As `result`, after waiting up to `timeout` for the answer.
  std::optional<SoftwareRendering> wait(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  RenderingCheck(std::shared_ptr<State> state, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<State> state_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_{0};
  std::thread thread_;
};

}  // namespace tolvan

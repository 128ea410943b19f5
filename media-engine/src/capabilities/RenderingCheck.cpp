/*
 * Runs a graphics query that may hang on its own thread and turns silence past a deadline into a
 * software-only answer. The thread and the check share State through a shared_ptr, so the thread
 * may end after the check is gone. Whoever first writes `answer` under the mutex settles it: the
 * detector, or a caller of wait who finds the deadline passed. `finished` says separately that the
 * detector returned, which decides between join and detach.
 */
#include "capabilities/RenderingCheck.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

namespace tolvan {

namespace {
constexpr auto kJoinWait = std::chrono::milliseconds(500);
}  // namespace

// Shared with the checking thread, which may outlive the check.
struct RenderingCheck::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<SoftwareRendering> answer;
  bool finished = false;
};

RenderingCheck::RenderingCheck(std::shared_ptr<State> state,
                               std::chrono::steady_clock::time_point deadline)
    : state_(std::move(state)), deadline_(deadline) {}

std::shared_ptr<RenderingCheck> RenderingCheck::start(Detect detect,
                                                      std::chrono::milliseconds bound) {
  auto state = std::make_shared<State>();
  std::shared_ptr<RenderingCheck> check(
      new RenderingCheck(state, std::chrono::steady_clock::now() + bound));
  check->bound_ = bound;
  // Captures the state and not `this`, which may be destroyed while `detect` still runs.
  check->thread_ = std::thread([state, detect = std::move(detect)] {
    SoftwareRendering found = detect();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->answer) state->answer = std::move(found);
    state->finished = true;
    state->changed.notify_all();
  });
  return check;
}

std::shared_ptr<RenderingCheck> RenderingCheck::settled(SoftwareRendering answer) {
  auto state = std::make_shared<State>();
  state->answer = std::move(answer);
  state->finished = true;
  return std::shared_ptr<RenderingCheck>(
      new RenderingCheck(std::move(state), std::chrono::steady_clock::now()));
}

RenderingCheck::~RenderingCheck() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  const bool finished = state_->changed.wait_for(lock, kJoinWait, [this] { return state_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::optional<SoftwareRendering> RenderingCheck::result() const { return wait({}); }

std::optional<SoftwareRendering> RenderingCheck::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The deadline caps the wait: with a bound of 3000 ms, a call for 5000 ms made 1000 ms after the
  // start returns after at most about 2000 ms.
  const auto until = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
  state_->changed.wait_until(lock, until, [this] { return state_->answer.has_value(); });
  if (!state_->answer && std::chrono::steady_clock::now() >= deadline_) {
    state_->answer = SoftwareRendering{
        true, "GL gave no answer within " + std::to_string(bound_.count()) + " ms"};
    state_->changed.notify_all();
  }
  return state_->answer;
}

}  // namespace tolvan

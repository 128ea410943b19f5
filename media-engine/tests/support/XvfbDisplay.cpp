/*
 * Starts Xvfb as a child process and learns its display number through a pipe. The constructor
 * forks, then reads until a newline, the end of the pipe or the deadline; name_ is set only when a
 * full line arrived. The destructor ends the child and collects its exit status, whether or not a
 * name was ever read.
 */
#include "support/XvfbDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tolvan::test {
namespace {

constexpr int kStartBoundMs = 15000;

// Waits up to `ms` for the child to end; true when it did.
bool reap(pid_t pid, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls every 10 ms because waitpid has no timeout of its own. Collecting the status also
    // keeps the child from staying a zombie.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

XvfbDisplay::XvfbDisplay(int width, int height) {
  int fds[2];
  // Both ends close on exec, so Xvfb doesn't inherit the read end; the child lifts the flag from
  // the write end alone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    // The write end stays open across exec for Xvfb to answer on.
    ::fcntl(fds[1], F_SETFD, 0);
    const std::string fd = std::to_string(fds[1]);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-wr",
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // Xvfb writes the display number and a newline once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  // The answer may come in pieces: "9" and then "9\n" are joined and give ":99". The time left is
  // worked out anew each round, so pieces don't extend the deadline.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // Zero means the child ended without a full answer. It shows up at once only because the
    // parent has closed its own write end.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const size_t end = number.find('\n');
  if (end != std::string::npos && end > 0) name_ = ":" + number.substr(0, end);
}

XvfbDisplay::~XvfbDisplay() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, 5000)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
}

}  // namespace tolvan::test

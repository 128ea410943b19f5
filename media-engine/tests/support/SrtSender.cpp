/*
 * Forks and execs the sender program, then follows it by process id. Its exit status is stored as
 * soon as the process is reaped, and that stored value tells the other methods not to wait for or
 * signal the id again.
 */
#include "support/SrtSender.h"

#include "support/BuildPaths.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tolvan::test {

SrtSender::SrtSender(uint16_t port, const std::vector<std::string>& options) {
  std::vector<std::string> args = {srtSenderPath(), "--port", std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  // These pointers lead into the strings of `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
}

SrtSender::~SrtSender() {
  if (pid_ > 0 && !status_) kill();
}

std::optional<int> SrtSender::waitForExit(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Checked after the poll, so even a bound of zero notices a sender that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SrtSender::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  status_ = 128 + SIGKILL;
}

}  // namespace tolvan::test

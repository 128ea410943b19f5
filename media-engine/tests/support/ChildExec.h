// A program for a forked child of a test to run. After fork() in a threaded
// process only async-signal-safe calls are sound: a thread that held the
// allocator's lock at the fork leaves the child's copy locked for good (a
// sanitized build's malloc also walks the stack under the loader's locks).
// So the argument and environment lists are made before the fork, and the
// child only execs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::test {

class ChildExec {
 public:
  // `changes` sets a variable to a value, or removes it for nullopt; the
  // rest of this process's environment is passed on.
  ChildExec(std::vector<std::string> argv,
            const std::map<std::string, std::optional<std::string>>& changes);
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  // In the child: becomes the program, or returns when it can't.
  void exec() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace tolvan::test

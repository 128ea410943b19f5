/*
 * Prepares the argument and environment arrays in the constructor, so that exec() allocates
 * nothing.
 */
#include "support/ChildExec.h"

#include <unistd.h>

extern char** environ;

namespace tolvan::test {

ChildExec::ChildExec(std::vector<std::string> argv,
                     const std::map<std::string, std::optional<std::string>>& changes)
    : args_(std::move(argv)) {
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    if (!changes.count(text.substr(0, text.find('=')))) env_.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env_.push_back(name + "=" + *value);
  }
  // Pointers are taken once both string lists are complete, as a later push_back could move the
  // strings. Both arrays end in the null that execve needs.
  for (std::string& arg : args_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (std::string& variable : env_) envp_.push_back(variable.data());
  envp_.push_back(nullptr);
}

void ChildExec::exec() const {
  if (argv_.size() < 2) return;
  ::execve(argv_[0], argv_.data(), envp_.data());
}

}  // namespace tolvan::test

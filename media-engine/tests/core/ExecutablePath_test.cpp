/*
 * Compares currentExecutablePath() with the canonical /proc/self/exe, first in this process and
 * then in a child started through a symlink, whose printed path the parent looks for in its
 * output.
 */
#include "core/ExecutablePath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "support/RunProcess.h"

namespace tolvan {
namespace {

namespace fs = std::filesystem;

// Run by the test below, in a copy of this binary started through a symlink.
TEST(ExecutablePath, ReportForParent) {
  if (!std::getenv("TOLVAN_REPORT_EXECUTABLE_PATH")) GTEST_SKIP() << "helper for the test below";
  std::cout << "PATH=" << currentExecutablePath() << "\n";
}

TEST(ExecutablePath, ResolvesTheSymlinkItWasStartedThrough) {
  const fs::path self = fs::canonical("/proc/self/exe");
  EXPECT_EQ(currentExecutablePath(), self.string());

  // The process id keeps parallel runs from sharing a link, and a leftover one is removed because
  // create_symlink fails on an existing path.
  const fs::path link = fs::temp_directory_path() / ("tolvan-exe-link-" + std::to_string(::getpid()));
  fs::remove(link);
  fs::create_symlink(self, link);
  const auto r = test::runProcess({link.string(), "--gtest_filter=ExecutablePath.ReportForParent"},
                                  {{"TOLVAN_REPORT_EXECUTABLE_PATH", "1"}});
  fs::remove(link);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("PATH=" + self.string() + "\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tolvan

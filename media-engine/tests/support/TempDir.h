// A folder of its own for one test's files, removed afterwards.
#pragma once

#include <glib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tolvan::test {

class TempDir {
 public:
  TempDir() {
    gchar* made = g_dir_make_tmp("tolvan-recorder-XXXXXX", nullptr);
    path_ = made ? made : "/tmp";
    g_free(made);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tolvan::test

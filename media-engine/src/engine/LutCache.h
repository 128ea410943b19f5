// The 3D LUT tables that "input.setProcessing" names by path, each read from
// disk once for the life of the process and shared read-only by every input
// that uses it. A table file is raw 32-bit floats in the machine's byte
// order: size³ RGB triples, red index fastest, then green, then blue; bytes
// after them are ignored. A first read (25 MB at size 129) happens on a
// thread of its own, never on the main loop. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvan {

class LutCache {
 public:
  using Table = std::shared_ptr<const std::vector<float>>;
  // The table, or none with the error's code and message.
  struct Outcome {
    Table table;
    const char* code = nullptr;
    std::string message;
  };
  using Done = std::function<void(Outcome)>;

  LutCache() = default;
  ~LutCache();
  LutCache(const LutCache&) = delete;
  LutCache& operator=(const LutCache&) = delete;

  // Hands `done` the table of `path` (as given, byte for byte) with `size`
  // entries per axis: at once when it is kept, otherwise on the main loop
  // once it has been read; requests for a path being read wait for that
  // read. Fails when the file can't be read whole (nothing is kept, so a
  // later request reads the disk again) or when the path was read at
  // another size (the kept table stays).
  void table(const std::string& path, int32_t size, Done done);

  // Answers every request still waiting for a read with `code` and
  // `message`; their reads are forgotten. At shutdown.
  void failWaiting(const char* code, const std::string& message);

  // Paths kept or being read.
  size_t size() const { return tables_.size(); }

 private:
  struct Entry {
    Table table;  // null while it is being read
    std::vector<std::pair<int32_t, Done>> waiting;
  };
  // A read of `path` has ended; `loaded` is null when it failed.
  void finishRead(const std::string& path, std::shared_ptr<std::vector<float>> loaded);
  static Outcome sized(const std::string& path, const Table& table, int32_t size);

  std::map<std::string, Entry> tables_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan

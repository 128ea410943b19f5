// The 3D LUT tables that "input.setProcessing" names by path, each read from
// disk once for the life of the process and shared read-only by every input
// that uses it. A table file is raw 32-bit floats in the machine's byte
// order: size³ RGB triples, red index fastest, then green, then blue; bytes
// after them are ignored. Main loop only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvan {

class LutCache {
 public:
  using Table = std::shared_ptr<const std::vector<float>>;

  // The table of `path` (as given, byte for byte) with `size` entries per
  // axis; read on first use. Null with `code` and `message` filled when the
  // file can't be read whole (nothing is kept, so a later call reads the disk
  // again) or when the path was read before at another size (the kept table
  // stays).
  Table table(const std::string& path, int32_t size, const char*& code, std::string& message);

  size_t size() const { return tables_.size(); }

 private:
  std::map<std::string, Table> tables_;
};

}  // namespace tolvan

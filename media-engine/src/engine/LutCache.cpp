#include "engine/LutCache.h"

#include <cstdio>

#include "engine/Protocol.h"

namespace tolvan {

LutCache::Table LutCache::table(const std::string& path, int32_t size, const char*& code,
                                std::string& message) {
  const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  const size_t floats = n * n * n * 3;
  const auto [it, added] = tables_.try_emplace(path);
  if (added) {
    auto loaded = std::make_shared<std::vector<float>>(floats, 0.0f);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const size_t read = file ? std::fread(loaded->data(), sizeof(float), floats, file) : 0;
    if (file) std::fclose(file);
    if (!file || read < floats) {
      tables_.erase(it);
      code = protocol::code::kNotFound;
      message = "Couldn't read the LUT at " + path;
      return nullptr;
    }
    it->second = std::move(loaded);
  }
  if (it->second->size() != floats) {
    code = protocol::code::kBadRequest;
    message = "The LUT at " + path + " isn't " + std::to_string(size) + "\u00B3";
    return nullptr;
  }
  return it->second;
}

}  // namespace tolvan

/*
 * Reads each table on a short-lived thread, keeps it under its path and hands it to callbacks on
 * the main loop. The first request for a path adds an entry and starts the read; later ones queue
 * on that entry until finishRead answers them all. The map needs no lock because the reading
 * thread works on copies and posts its result back instead of touching the cache.
 */
#include "engine/LutCache.h"

#include <cstdio>
#include <thread>

#include "core/MainLoop.h"
#include "engine/Protocol.h"

namespace tolvan {
namespace {

// Widened before multiplying, as a size of 1000 needs 3,000,000,000 floats, more than 32 signed
// bits hold. A size of 33 gives 107,811; zero or less gives 0.
size_t floatsOf(int32_t size) {
  const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  return n * n * n * 3;
}

// The whole table, or null when the file can't be opened or is too short.
std::shared_ptr<std::vector<float>> readTable(const std::string& path, size_t floats) {
  auto loaded = std::make_shared<std::vector<float>>(floats, 0.0f);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  const size_t read = std::fread(loaded->data(), sizeof(float), floats, file);
  std::fclose(file);
  return read < floats ? nullptr : loaded;
}

}  // namespace

LutCache::~LutCache() { *alive_ = false; }

LutCache::Outcome LutCache::sized(const std::string& path, const Table& table, int32_t size) {
  // The float count stands in for the size: a table kept at 33 has 107,811 floats, so a request
  // for 17, which needs 14,739, is refused.
  if (table->size() == floatsOf(size)) return {table, nullptr, {}};
  return {nullptr, protocol::code::kBadRequest,
          "The LUT at " + path + " isn't " + std::to_string(size) + "\u00B3"};
}

void LutCache::table(const std::string& path, int32_t size, Done done) {
  const auto [it, added] = tables_.try_emplace(path);
  Entry& entry = it->second;
  if (entry.table) {
    done(sized(path, entry.table, size));
    return;
  }
  entry.waiting.emplace_back(size, std::move(done));
  if (!added) return;  // its read is under way
  // The first request's size decides how much is read, as a read on the
  // spot would.
  std::thread([path, floats = floatsOf(size), alive = std::weak_ptr<bool>(alive_), this] {
    auto loaded = readTable(path, floats);
    postToMainLoop([path, loaded = std::move(loaded), alive, this]() mutable {
      // The cache may be destroyed before this job runs, so the flag is checked before the
      // captured pointer is used.
      const auto flag = alive.lock();
      if (flag && *flag) finishRead(path, std::move(loaded));
    });
  }).detach();
}

void LutCache::finishRead(const std::string& path, std::shared_ptr<std::vector<float>> loaded) {
  const auto it = tables_.find(path);
  // Forgotten by failWaiting, or kept already.
  if (it == tables_.end() || it->second.table) return;
  // The waiters are taken out and the map is settled before any callback runs, since a callback
  // may call back into the cache and change this entry.
  std::vector<std::pair<int32_t, Done>> waiting = std::move(it->second.waiting);
  const Table kept = std::move(loaded);
  if (kept) {
    it->second.table = kept;
  } else {
    tables_.erase(it);
  }
  for (auto& [size, done] : waiting) {
    if (kept) {
      done(sized(path, kept, size));
    } else {
      done({nullptr, protocol::code::kNotFound, "Couldn't read the LUT at " + path});
    }
  }
}

// Drops only the entries without a table. Callbacks run after the loop, so one that makes a new
// request can't disturb the iteration.
void LutCache::failWaiting(const char* code, const std::string& message) {
  std::vector<Done> waiting;
  for (auto it = tables_.begin(); it != tables_.end();) {
    if (it->second.table) {
      ++it;
      continue;
    }
    for (auto& [size, done] : it->second.waiting) waiting.push_back(std::move(done));
    it = tables_.erase(it);
  }
  for (Done& done : waiting) done({nullptr, code, message});
}

}  // namespace tolvan

// An input's own look, and how its branches are reported.
#include "production/ProductionEngine.h"

#include <algorithm>

#include "production/Placement.h"

namespace tolvan {

// Stores an input's look and reports its branches as JSON. A new look is saved on the input and
// takes effect through applyAlphas. The report reads plain branch fields directly, counters as
// atomics, and the cut pixels and timing samples under their own mutexes.
bool ProductionEngine::setInputLook(const std::string& id, const InputLook& look) {
  Input* input = find(id);
  if (!input) return false;
  input->look = look;
  applyAlphas();
  return true;
}

Json ProductionEngine::placementsJson(const std::vector<Branch>& branches) {
  Json out = Json::array();
  for (const Branch& branch : branches) {
    // Written as a negated comparison so that a NaN alpha is skipped along with zero and negative
    // ones.
    if (!(branch.alpha > 0.0)) continue;
    Json entry = rectJson(branch.rect);
    if (entry.is_null()) entry = Json::object();
    entry["zorder"] = branch.zorder;
    entry["alpha"] = branch.alpha;
    entry["cut"] = branch.cutting;
    if (branch.holding) entry["holding"] = true;
    entry["crop"] = cropJson(branch.crop);
    if (!branch.stats) {
      out.push_back(std::move(entry));
      continue;
    }
    BranchStats& stats = *branch.stats;
    entry["dropped"] = stats.overruns.load();
    if (branch.cutting && branch.cut) {
      entry["cutPath"] = branch.cutPath;
      {
        // Released at the end of this block, so the cut's lock is never held together with the
        // timing lock below.
        std::lock_guard<std::mutex> lock(branch.cut->mutex);
        const auto& px = branch.cut->applied;
        entry["cutPixels"] = {{"left", px[0]}, {"right", px[1]}, {"top", px[2]}, {"bottom", px[3]}};
        entry["cutFrom"] = {{"width", branch.cut->frameWidth},
                            {"height", branch.cut->frameHeight}};
      }
      entry["branchFrames"] = stats.frames.load();
      std::lock_guard<std::mutex> lock(stats.mutex);
      if (stats.timesCount == 0) {
        entry["processingMs"] = nullptr;
      } else {
        double sum = 0.0, max = 0.0;
        for (size_t i = 0; i < stats.timesCount; ++i) {
          // The samples form a ring whose oldest entry is at timesStart: with timesStart 3, i = 2
          // reads slot 5, and the modulo wraps past the end.
          const double ms = stats.timesMs[(stats.timesStart + i) % BranchStats::kMaxTimes];
          sum += ms;
          max = std::max(max, ms);
        }
        entry["processingMs"] = {{"avg", sum / static_cast<double>(stats.timesCount)},
                                 {"max", max},
                                 {"frames", stats.timesCount}};
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tolvan

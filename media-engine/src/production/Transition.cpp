/*
 * Computes how both sides of a transition are drawn from the progress t alone, keeping nothing
 * between calls. transitionSides() gives one placement for a whole side, while mergeTake() pairs
 * single boxes and returns none when there is no pair.
 */
#include "production/Transition.h"

#include <algorithm>
#include <memory>

namespace tolvan {

// The halves meet at 0.5 and mirror each other: 0.25 gives 0.0625 and 0.75 gives 0.9375.
double easeTransition(double t) {
  t = std::clamp(t, 0.0, 1.0);
  if (t < 0.5) return 4.0 * t * t * t;
  const double rest = 2.0 - 2.0 * t;
  return 1.0 - rest * rest * rest / 2.0;
}

TransitionSides transitionSides(const std::string& transition, double t) {
  t = std::clamp(t, 0.0, 1.0);
  const double e = easeTransition(t);
  if (transition == "zoom") return {{1.0 - e, 0.0, 1.0 + e / 2.0, false}, {e, 0.0, 0.5 + e / 2.0, true}};
  // The sides stay one picture width apart: halfway, the outgoing one is at -0.5 and the incoming
  // one at 0.5.
  if (transition == "slide") return {{1.0, -e, 1.0, false}, {1.0, 1.0 - e, 1.0, false}};
  if (transition == "merge") return {{1.0 - t, 0.0, 1.0, false}, {t, 0.0, 1.0, true}};
  return {{1.0 - t, 0.0, 1.0, false}, {t, 0.0, 1.0, false}};
}

bool movesBoxes(const std::string& transition) {
  return transition == "zoom" || transition == "slide";
}

std::optional<std::vector<MergeDraw>> mergeTake(
    const std::vector<OverlayLayer>& outgoing, const std::vector<OverlayLayer>& incoming,
    double t, const std::function<bool(const std::string& inputId)>& accepts) {
  t = std::clamp(t, 0.0, 1.0);
  const double e = easeTransition(t);

  // partner[i]: the outgoing layer incoming layer i comes from, or -1.
  std::vector<int> partner(incoming.size(), -1);
  // Lets an outgoing layer be taken once, so an input shown twice on both sides pairs up in list
  // order.
  std::vector<char> matched(outgoing.size(), 0);
  size_t firstMatched = outgoing.size();
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (!accepts(incoming[i].inputId)) continue;
    for (size_t j = 0; j < outgoing.size(); ++j) {
      if (matched[j] || outgoing[j].inputId != incoming[i].inputId) continue;
      matched[j] = 1;
      partner[i] = static_cast<int>(j);
      firstMatched = std::min(firstMatched, j);
      break;
    }
  }
  // Also the result when either list is empty.
  if (firstMatched == outgoing.size()) return std::nullopt;

  std::vector<MergeDraw> draws;
  draws.reserve(outgoing.size() + incoming.size());
  // The list runs from bottom to top. Outgoing A, B, C and incoming B, D, with B accepted, give A
  // fading, B moving, D appearing, then C fading.
  for (size_t j = 0; j < firstMatched; ++j) draws.push_back({outgoing[j], 1.0 - t, false});
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (partner[i] < 0) {
      draws.push_back({incoming[i], t, true});
      continue;
    }
    MergeDraw draw{incoming[i], 1.0, true};
    // A copy, so the draw does not depend on the caller's list.
    draw.layer.mergeFrom = std::make_shared<OverlayLayer>(outgoing[partner[i]]);
    draw.layer.mergeAmount = e;
    draws.push_back(std::move(draw));
  }
  for (size_t j = firstMatched + 1; j < outgoing.size(); ++j) {
    if (!matched[j]) draws.push_back({outgoing[j], 1.0 - t, false});
  }
  return draws;
}

}  // namespace tolvan

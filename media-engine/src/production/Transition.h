// What a running transition does to the boxes of the two Program lists: the
// easing, each side's alpha, move and scale, and the "merge" take that moves
// the boxes of inputs shown on both sides from their old place to the new.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "production/OverlayLayer.h"

namespace tolvan {

// Slow at both ends: 4t³ below 0.5, 1 − (2 − 2t)³ / 2 from 0.5; t clamped
// to 0..1.
double easeTransition(double t);

// One side of a running transition: every box of the side gets `alpha`; its
// box is scaled by `scale` about the picture centre and moved by `offset`
// picture widths; `plus` draws a single incoming box added to the other.
struct TransitionPlacement {
  double alpha = 1.0;
  double offset = 0.0;
  double scale = 1.0;
  bool plus = false;
};

struct TransitionSides {
  TransitionPlacement outgoing;
  TransitionPlacement incoming;
};

// The sides of `transition` at progress t (0..1); names other than "zoom",
// "slide" and "merge" fade.
TransitionSides transitionSides(const std::string& transition, double t);

// Whether the transition moves and scales its boxes.
bool movesBoxes(const std::string& transition);

// One box of a "merge" take.
struct MergeDraw {
  OverlayLayer layer;
  double alpha = 1.0;
  bool incoming = false;
};

// The boxes of a "merge" take at progress t: each incoming layer whose input
// `accepts` takes the first unmatched outgoing layer of the same input as
// where it comes from (`mergeFrom`, eased `mergeAmount`); the unmatched ones
// fade, outgoing layers before the first match below the incoming ones, the
// rest above. None when nothing matched: the take is a cross-fade.
std::optional<std::vector<MergeDraw>> mergeTake(
    const std::vector<OverlayLayer>& outgoing, const std::vector<OverlayLayer>& incoming,
    double t, const std::function<bool(const std::string& inputId)>& accepts);

}  // namespace tolvan

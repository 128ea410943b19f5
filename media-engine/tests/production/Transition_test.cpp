// What a running transition does to the two sides of Program: the easing,
// each transition's side values, and the boxes of a "merge" take. Pure
// computations.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "production/Transition.h"

namespace tolvan {
namespace {

// Times outside 0 to 1 are clamped. The first half follows 4t³, so 0.25 gives 4 × 0.015625 =
// 0.0625, and the second half mirrors it: 0.75 gives 1 - 0.0625.
TEST(Transition, EasesSlowlyAtBothEnds) {
  const struct {
    double t, eased;
  } cases[] = {{-1, 0}, {0, 0}, {0.25, 0.0625}, {0.5, 0.5}, {0.75, 0.9375}, {1, 1}, {2, 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(easeTransition(c.t), c.eased) << "t " << c.t;
}

// A placement lists alpha, offset, scale and plus. Zoom and slide use the eased time: at 0.25 it
// is 0.0625, so zoom's outgoing side has alpha 1 - 0.0625 and scale 1 + 0.0625 / 2, while the
// incoming scale starts from a half. Merge, fade and wipe use the plain time, clamped at 1.
TEST(Transition, EachSideFollowsItsTransition) {
  struct Case {
    std::string transition;
    double t;
    TransitionPlacement outgoing, incoming;
  } cases[] = {
      {"zoom", 0.25, {0.9375, 0, 1.03125, false}, {0.0625, 0, 0.53125, true}},
      {"zoom", 0.75, {0.0625, 0, 1.46875, false}, {0.9375, 0, 0.96875, true}},
      {"slide", 0.25, {1, -0.0625, 1, false}, {1, 0.9375, 1, false}},
      {"slide", 0.75, {1, -0.9375, 1, false}, {1, 0.0625, 1, false}},
      {"merge", 0.25, {0.75, 0, 1, false}, {0.25, 0, 1, true}},
      {"fade", 0.25, {0.75, 0, 1, false}, {0.25, 0, 1, false}},
      {"fade", 0.5, {0.5, 0, 1, false}, {0.5, 0, 1, false}},
      {"wipe", 0.75, {0.25, 0, 1, false}, {0.75, 0, 1, false}},
      {"fade", 1.5, {0, 0, 1, false}, {1, 0, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transition + " at " + std::to_string(c.t));
    const TransitionSides sides = transitionSides(c.transition, c.t);
    for (const auto& [got, want] :
         {std::pair{sides.outgoing, c.outgoing}, std::pair{sides.incoming, c.incoming}}) {
      EXPECT_DOUBLE_EQ(got.alpha, want.alpha);
      EXPECT_DOUBLE_EQ(got.offset, want.offset);
      EXPECT_DOUBLE_EQ(got.scale, want.scale);
      EXPECT_EQ(got.plus, want.plus);
    }
  }
  // True for the two transitions whose sides change offset or scale above; the sides of merge and
  // fade stay at offset 0 and scale 1.
  EXPECT_TRUE(movesBoxes("zoom"));
  EXPECT_TRUE(movesBoxes("slide"));
  EXPECT_FALSE(movesBoxes("merge"));
  EXPECT_FALSE(movesBoxes("fade"));
}

// A layer told apart from the others by its x.
OverlayLayer at(const std::string& id, double x) {
  OverlayLayer layer;
  layer.inputId = id;
  layer.x = x;
  return layer;
}

// Lets any input take part in a merge, for the cases where the layers alone decide.
bool acceptAll(const std::string&) { return true; }

// Seven layers give five draws, because each outgoing "a" is absorbed by the incoming "a" it pairs
// with, in order. The incoming list sits where the first match was, between the outgoing layers
// before and after it. Unmatched layers fade by the plain time 0.25, while merged ones stay opaque
// and move by the eased amount.
TEST(Transition, AMergeMovesTheBoxesOfInputsOnBothSidesAndFadesTheRest) {
  const std::vector<OverlayLayer> outgoing{at("c", 1), at("a", 2), at("d", 3), at("a", 4)};
  const std::vector<OverlayLayer> incoming{at("e", 5), at("a", 6), at("a", 7)};
  const auto draws = mergeTake(outgoing, incoming, 0.25, acceptAll);
  ASSERT_TRUE(draws.has_value());

  struct Want {
    double x;
    double alpha;
    bool incoming;
    double fromX;  // -1: not merged
  } want[] = {
      {1, 0.75, false, -1},  // before the first match
      {5, 0.25, true, -1},   // unmatched incoming
      {6, 1, true, 2},       // the first outgoing "a"
      {7, 1, true, 4},       // the next one
      {3, 0.75, false, -1},  // after the first match
  };
  // Stops the test on a wrong size, since the loop indexes both lists.
  ASSERT_EQ(draws->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("draw " + std::to_string(i));
    const MergeDraw& draw = (*draws)[i];
    EXPECT_DOUBLE_EQ(draw.layer.x, want[i].x);
    EXPECT_DOUBLE_EQ(draw.alpha, want[i].alpha);
    EXPECT_EQ(draw.incoming, want[i].incoming);
    // An unmerged draw has no box to start from, and its amount of 1 means it is already in its
    // place.
    if (want[i].fromX < 0) {
      EXPECT_EQ(draw.layer.mergeFrom, nullptr);
      EXPECT_DOUBLE_EQ(draw.layer.mergeAmount, 1);
    } else {
      ASSERT_NE(draw.layer.mergeFrom, nullptr);
      EXPECT_DOUBLE_EQ(draw.layer.mergeFrom->x, want[i].fromX);
      EXPECT_DOUBLE_EQ(draw.layer.mergeAmount, 0.0625) << "eased";
    }
  }
}

// No value, rather than an empty or purely fading list, tells the caller that no box moves. In the
// last case both sides share "a", so the predicate's refusal alone prevents the merge.
TEST(Transition, AMergeWithNothingToMoveIsNoList) {
  const struct {
    const char* name;
    std::vector<OverlayLayer> outgoing, incoming;
    bool (*accepts)(const std::string&);
  } cases[] = {
      {"no shared input", {at("a", 0)}, {at("b", 0)}, acceptAll},
      {"nothing before", {}, {at("a", 0)}, acceptAll},
      {"nothing after", {at("a", 0)}, {}, acceptAll},
      {"a rotated input", {at("a", 0)}, {at("a", 1)},
       [](const std::string& id) { return id != "a"; }},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(mergeTake(c.outgoing, c.incoming, 0.5, c.accepts).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace tolvan

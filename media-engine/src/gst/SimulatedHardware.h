// Weaker hardware on demand for tests, from TOLVAN_ENGINE_TEST_HARDWARE (a
// comma-separated option list, unset in normal use): hidden registry parts,
// a software-only graphics adapter, slow composition and slow inputs, and
// composition that fails for as long as a test says.
#pragma once

#include <set>
#include <string>
#include <string_view>

typedef struct _GstElement GstElement;

namespace tolvan::simulated_hardware {

// Removes what the options hide from the default registry, for the rest of
// the process, and returns a summary of every option in force (empty when
// none is).
std::string hideElements();
// "warp is Windows only" when "warp" is set, else empty.
std::string seedDevices();
bool softwareAdapterOnly();

// Make every buffer leaving `element`'s "src" pad hold the one process-wide
// graphics-card lock for the compose cost. Nothing without a cost; null
// elements are accepted.
void addComposeCost(GstElement* element);
// Delay every buffer entering `element`'s "sink" pad by the input-frame cost
// when `name` begins with "slow". Nothing without a cost.
void addInputFrameCost(GstElement* element, const std::string& name);
// With "composition-down=<path>": composition fails while that file exists.
// `compositionDown` says whether it does now; `addCompositionOutage` makes
// `element` (a compositor) post an error once, at its first frame after the
// file appeared. Nothing without the option.
bool compositionDown();
void addCompositionOutage(GstElement* element);

// The option set as written in the variable now: split at ",", kept exactly,
// empty tokens dropped, byte order.
std::set<std::string> options();
std::set<std::string> parseOptions(std::string_view text);
// The number after `prefix` in the first token (byte order) that starts with
// it, read like atoi; negative values give 0.
int costFromOptions(const std::set<std::string>& options, std::string_view prefix);
// The costs in force for this process, fixed at their first use.
int composeCostMs();
int inputFrameCostMs();

}  // namespace tolvan::simulated_hardware

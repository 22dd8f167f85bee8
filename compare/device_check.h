// The check a device engine passes before it compares anything in a process: a small fixed
// set of comparisons that holds the cases where engines differ if they differ at all (ties at
// Tc 1.0 and below, empty compounds (0/0), self-matches left out on a whole library and on a
// block whose diagonal is shifted by its offsets, a second batch of candidates, both formats),
// run on the device engine and on the host engine.
#pragma once

#include <string>

#include "engine/comparison.h"

namespace tavrin {

// "" when `tested` gives the same code, best values, best indices and bins as `reference` on
// every comparison of the set; otherwise the first difference, in words for the user.
std::string CheckEngineAgainst(ComparisonEngine& tested, ComparisonEngine& reference);

}  // namespace tavrin

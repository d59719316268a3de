// The diagnosis as the program runs it after a successful detection: the way
// out read from the kernel, the router's port-mapping protocols asked side by
// side, a port mapping proven with one probe from outside where the router
// makes one, and the rules of layers.h applied to all of it.
#pragma once

#include "diag/report.h"
#include "nat/procedure.h"

namespace diag {

// Gathers the facts around `result` and draws the findings and advice from
// them. It cannot fail: a step that fails or gets no answer is a fact of the
// report ("the router did not answer"), and a mapping it makes is removed
// before it returns.
DiagnosisReport Diagnose(const nat::Result& result);

}  // namespace diag

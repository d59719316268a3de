#include "diag/diagnose.h"

namespace diag {

// Filled in by the orchestration.
DiagnosisReport Diagnose(const nat::Result& /*result*/) {
  DiagnosisReport report;
  report.wayOut.known = false;
  return report;
}

}  // namespace diag

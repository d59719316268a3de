// The diagnosis as the faces show it: the lines of the terminal's block, and
// the one object that the JSON document and the status page both carry.
#pragma once

#include <nlohmann/json.hpp>

#include "diag/report.h"
#include "ui/terminal.h"

namespace driver {

// How the router's own texts (a protocol's detail) go into the object: as the
// router sent them, for the document that scripts read, or with controls and
// the characters that reorder or hide text shown as escapes and cut to a
// short length, for the status page, as the page's other outside texts.
enum class RouterText { kAsSent, kShowable };

// {"way_out":{...},"router":[...],"mapping":{...},"findings":[...],
// "advice":[...]}, members in this order; a fact that is not known is left
// out, the lists are always there. The manual's JSON section describes each
// member.
nlohmann::ordered_json diagnosisJson(const diag::DiagnosisReport& report, RouterText routerText);

// The terminal's block, in the current language.
ui::DiagnosisLines diagnosisLines(const diag::DiagnosisReport& report);

}  // namespace driver

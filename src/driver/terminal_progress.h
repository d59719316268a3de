// The detection's progress on the terminal: its section heading and one
// numbered line per step.
#pragma once

#include <string_view>

#include "nat/procedure.h"
#include "ui/terminal.h"

namespace driver {

class TerminalProgress final : public nat::DetectionProgress {
 public:
  void section(std::string_view title) override { ui::PrintSection(title); }
  void step(const nat::StepEvent& event) override {
    ui::PrintStep(event.number, event.total, event.label, event.detail, event.ok);
  }
};

}  // namespace driver

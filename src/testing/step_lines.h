// The detection's progress as the terminal shows it, spelled out byte for
// byte from what the user sees rather than from the terminal code, for the
// expectations of the tests that check those lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace testsupport {

// "  ━━━ Title ━━━…" dimmed: the rule after the title is 44 wide.
inline std::string sectionLine(std::string_view title) {
  std::string rule;
  for (int i = 0; i < 44; ++i) rule += "━";
  return "  \033[2m━━━ " + std::string(title) + " " + rule + "\033[0m\n";
}

// "  [n/total] label detail ✓" with the label padded to 24 code points and
// the mark green when the step passed, red when not.
inline std::string stepLine(int number, std::string_view label, std::string_view detail, bool ok,
                            int total = 4) {
  std::string padded(label);
  const size_t width = base::countRunes(label);
  if (width < 24) padded.append(24 - width, ' ');
  return "  [" + std::to_string(number) + "/" + std::to_string(total) + "] " + padded + " " +
         std::string(detail) + " " + (ok ? "\033[32m✓\033[0m" : "\033[31m✗\033[0m") + "\n";
}

}  // namespace testsupport

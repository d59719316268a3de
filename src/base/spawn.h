// Starting a program without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Starts `program` (looked up on PATH) with `args`, directly and never through
// a shell, its standard input, output and error on /dev/null and none of this
// process's other descriptors open in it, and does not wait for it; the child
// is reaped without the caller's help so that it never lingers as a zombie.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Starts xdg-open with `url` as its one argument and does not wait for it.
// Nothing is reported, not even when xdg-open is missing: callers show the
// address on the screen first, so the user can open it by hand.
void openInBrowser(const std::string& url);

}  // namespace base

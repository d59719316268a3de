// Unbuffered writes to the standard streams. Every call hands its text to the
// kernel in one write(2) before it returns, so a progress line that ends in a
// carriage return reaches the terminal at once, and output written just before
// the process exits is never lost in a buffer.
#pragma once

#include <string_view>

namespace base {

// Writes all of `text` to standard output; a failed or short write is ignored,
// as nothing useful can be done about it.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace base
